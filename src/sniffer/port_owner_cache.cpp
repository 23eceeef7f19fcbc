/*
 * Answers lookups through a map of iterators into a list kept in order of use. A miss runs the
 * resolver between two separately locked sections, so the store step has to search for the
 * connection again. Map and list change together under one mutex, which keeps one list entry for
 * each key.
 */
#include "sniffer/port_owner_cache.hpp"

#include "base/log.hpp"

namespace corvanta::sniffer {

PortOwnerCache::PortOwnerCache(std::string_view log_target, Clock clock, std::size_t capacity,
                               std::chrono::nanoseconds ttl)
    : log_(&base::log::target(log_target)), clock_(std::move(clock)), capacity_(capacity), ttl_(ttl) {}

std::optional<proto::ProcessInfo> PortOwnerCache::lookup(
    const SocketEnds& connection, const std::function<std::optional<proto::ProcessInfo>()>& resolve) {
    // Wrapping the answer makes the outer optional present even when no owner was found, so "none"
    // comes back as an empty inner value.
    MaybeOwner found = lookup_if(connection, [&resolve]() -> MaybeOwner { return resolve(); });
    return found ? std::move(*found) : std::nullopt;
}

PortOwnerCache::MaybeOwner PortOwnerCache::lookup_if(const SocketEnds& connection,
                                                     const std::function<MaybeOwner()>& resolve) {
    // Also becomes the stored time, so a resolve that takes 0.5 s leaves an entry with a 1.5 s
    // lifetime only 1 s to live.
    const TimePoint now = clock_();
    {
        std::lock_guard lock(mu_);
        if (auto it = index_.find(connection); it != index_.end()) {
            // Splicing relinks the node without invalidating the iterator held in the map.
            order_.splice(order_.begin(), order_, it->second);
            const Entry& e = *it->second;
            // A clock that went backwards counts as age zero.
            const auto age = now > e.stored ? now - e.stored : TimePoint::duration::zero();
            if (age < ttl_) {
                log_->trace("进程缓存命中: 端口 {} -> {}", connection.local.port, e.info.name);
                return MaybeOwner(e.info);
            }
        }
    }

    MaybeOwner info = resolve();
    if (!info || !*info) return info;
    log_->debug("嗅探到新连接进程: 本地端口 {} -> PID: {}, 进程: {}", connection.local.port, (*info)->pid,
                (*info)->name);
    store(connection, **info, now);
    return info;
}

void PortOwnerCache::store(const SocketEnds& connection, const proto::ProcessInfo& info, TimePoint now) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(connection); it != index_.end()) {
        order_.erase(it->second);
        index_.erase(it);
    } else if (order_.size() >= capacity_ && !order_.empty()) {
        // The map entry goes first because its key is read from the list node that pop_back
        // destroys.
        index_.erase(order_.back().connection);
        order_.pop_back();
    }
    // Answers past their lifetime answer nothing any more: the least recently
    // used go at once, so that idle connections keep no entry.
    while (!order_.empty() && now > order_.back().stored && now - order_.back().stored >= ttl_) {
        index_.erase(order_.back().connection);
        order_.pop_back();
    }
    order_.push_front(Entry{connection, info, now});
    index_[connection] = order_.begin();
}

std::size_t PortOwnerCache::size() const {
    std::lock_guard lock(mu_);
    return order_.size();
}

}  // namespace corvanta::sniffer

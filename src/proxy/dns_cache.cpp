/*
 * Keeps entries in a list ordered by use and indexes them by name with list iterators, so that a
 * lookup, a refresh and an eviction need no scan; both must hold the same names, and one mutex
 * guards them together.
 */
#include "proxy/dns_cache.hpp"

namespace corvanta::proxy {

std::optional<base::IpAddr> DnsCache::lookup(const std::string& name, Clock::time_point now) {
    std::lock_guard g(mu_);
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    if (now >= it->second->expires) {
        order_.erase(it->second);
        index_.erase(it);
        return std::nullopt;
    }
    // splice moves the node without copying it, so the iterator stored in index_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->address;
}

void DnsCache::insert(const std::string& name, const base::IpAddr& address, std::chrono::seconds lifetime,
                      Clock::time_point now) {
    if (lifetime.count() <= 0) return;
    std::lock_guard g(mu_);
    auto it = index_.find(name);
    if (it != index_.end()) {
        it->second->address = address;
        it->second->expires = now + lifetime;
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    if (index_.size() >= capacity_) {
        // The index goes first, because the name is read from the entry that pop_back destroys.
        index_.erase(order_.back().name);
        order_.pop_back();
    }
    order_.push_front(Entry{name, address, now + lifetime});
    index_.emplace(name, order_.begin());
}

std::size_t DnsCache::size() const {
    std::lock_guard g(mu_);
    return index_.size();
}

}  // namespace corvanta::proxy

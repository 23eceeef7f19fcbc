/*
 * Caches, by process id, whether a process listens on a local proxy's port. A caller tries
 * remembered first, which only consults the map, and on no answer calls look_up, which asks the
 * sniffer and stores what it learns. Both share the map under mu_, and the sniffer is asked before
 * the lock is taken.
 */
#include "engine/local_proxy_processes.hpp"

#include <algorithm>
#include <iterator>

#include "sniffer/process_sniffer.hpp"

namespace corvanta::engine {
namespace {

std::vector<std::uint16_t> ports_of(const std::vector<proxy::LocalProxy>& proxies) {
    std::vector<std::uint16_t> ports;
    ports.reserve(proxies.size());
    std::transform(proxies.begin(), proxies.end(), std::back_inserter(ports),
                   [](const proxy::LocalProxy& p) { return p.port; });
    return ports;
}

}  // namespace

LocalProxyProcesses::LocalProxyProcesses(std::shared_ptr<sniffer::ProcessSniffer> sniffer, Clock clock,
                                         std::size_t capacity)
    : sniffer_(std::move(sniffer)), clock_(std::move(clock)), capacity_(capacity == 0 ? 1 : capacity) {}

std::optional<bool> LocalProxyProcesses::remembered(std::uint32_t pid, const std::vector<proxy::LocalProxy>& proxies) {
    const TimePoint now = clock_();
    std::lock_guard lock(mu_);
    // An answer exactly kTtl old is already stale, and the ports are compared in order, so the
    // same ports listed differently also miss.
    const auto it = answers_.find(pid);
    // An answer about other ports (the outbounds were edited since) says
    // nothing about these.
    if (it == answers_.end() || now - it->second.at >= kTtl ||
        !std::ranges::equal(it->second.ports, proxies, {}, {}, &proxy::LocalProxy::port))
        return std::nullopt;
    return it->second.serves;
}

bool LocalProxyProcesses::look_up(std::uint32_t pid, const std::vector<proxy::LocalProxy>& proxies) {
    std::vector<std::uint16_t> ports = ports_of(proxies);
    const bool serves =
        std::any_of(ports.begin(), ports.end(), [&](std::uint16_t port) { return sniffer_->holds_listener(pid, port); });
    // Read after the lookup, so a slow one does not use up the answer's lifetime.
    const TimePoint now = clock_();
    std::lock_guard lock(mu_);
    // A known pid is overwritten and needs no room. At 1024 entries a new pid first drops the
    // expired ones; if none has expired, all go and the map restarts with one.
    if (answers_.size() >= capacity_ && !answers_.contains(pid)) {
        std::erase_if(answers_, [&](const auto& entry) { return now - entry.second.at >= kTtl; });
        // As many processes as that within a few seconds: start afresh
        // rather than keep a list that grows with them.
        if (answers_.size() >= capacity_) answers_.clear();
    }
    answers_.insert_or_assign(pid, Answer{std::move(ports), serves, now});
    return serves;
}

std::size_t LocalProxyProcesses::size() const {
    std::lock_guard lock(mu_);
    return answers_.size();
}

}  // namespace corvanta::engine

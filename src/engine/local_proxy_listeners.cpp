/*
 * Remembers which account first held the listener of each outbound tag and address, and judges
 * later listeners by it. Noting after a configuration change, recognising a proxy's own upstream
 * flow and admitting a flow to the proxy all end in is_noted, which records the first account and
 * compares every later one. The map is shared between threads under mu_, held only around the map
 * and never across a sniffer lookup.
 */
#include "engine/local_proxy_listeners.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/blocking_pool.hpp"
#include "base/log_limit.hpp"
#include "base/log_text.hpp"
#include "engine/engine_log.hpp"
#include "proxy/own_host.hpp"

namespace corvanta::engine {

LocalProxyListeners::LocalProxyListeners(std::shared_ptr<sniffer::ProcessSniffer> sniffer,
                                         std::shared_ptr<base::BlockingPool> blocking)
    : sniffer_(std::move(sniffer)), blocking_(std::move(blocking)) {}

// The first account wins: with nothing noted, a listener of account 1000 is stored and accepted;
// one of account 1001 then finds 1000 and gets false, and the entry stays as it was.
bool LocalProxyListeners::is_noted(const Key& key, const sniffer::Listener& listener) const {
    // The system tells no account (Windows): only the address tells.
    if (!listener.account) return true;
    {
        std::lock_guard lock(mu_);
        // Finding and inserting are one step under the lock, so two threads that meet a new
        // listener together cannot both note it.
        const auto [it, first] = accounts_.try_emplace(key, *listener.account);
        if (!first) return it->second == *listener.account;
    }
    lg().info("本机代理出站 [{}] 的监听地址 {} 由用户 {} 持有: 此后仅在该用户于此监听时向其发送流量",
              base::loggable(key.first), key.second.to_string(), *listener.account);
    return true;
}

std::optional<std::uint32_t> LocalProxyListeners::noted(const std::string& tag, const base::SocketAddr& address) const {
    std::lock_guard lock(mu_);
    const auto it = accounts_.find(Key{tag, address});
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
}

void LocalProxyListeners::note(const std::vector<proxy::LocalProxy>& proxies, const std::vector<std::string>& tags) {
    {
        std::lock_guard lock(mu_);
        // An entry whose tag is still configured but has no match in the proxies stays. With "a"
        // noted at port 1080, listing "a" at port 1081 drops the entry; not listing it as a local
        // proxy keeps it.
        std::erase_if(accounts_, [&](const auto& entry) {
            const std::string& tag = entry.first.first;
            const base::SocketAddr& address = entry.first.second;
            if (std::find(tags.begin(), tags.end(), tag) == tags.end()) return true;
            return std::any_of(proxies.begin(), proxies.end(),
                               [&](const proxy::LocalProxy& p) { return p.tag == tag && p.address != address; });
        });
    }
    for (const auto& p : proxies) {
        // Runs after the lock is released, since is_noted takes the same non-recursive mutex. A
        // mismatch is ignored here; check refuses it when a flow comes.
        if (auto listener = sniffer_->listener_at(p.address)) (void)is_noted(Key{p.tag, p.address}, *listener);
    }
}

bool LocalProxyListeners::carries_upstream(const sniffer::SocketEnds& flow,
                                           const std::vector<proxy::LocalProxy>& proxies) {
    if (proxies.empty()) return false;
    std::vector<base::SocketAddr> addresses;
    addresses.reserve(proxies.size());
    for (const auto& p : proxies) addresses.push_back(p.address);
    // The addresses keep the order of the proxies, so the index that comes back picks the proxy,
    // and with it the tag for the key.
    const auto served = sniffer_->served_listener(flow, addresses);
    if (!served || served->index >= proxies.size()) return false;
    const proxy::LocalProxy& p = proxies[served->index];
    return is_noted(Key{p.tag, p.address}, served->listener);
}

base::Result<void> LocalProxyListeners::check(const Key& key) const {
    const auto listener = sniffer_->listener_at(key.second);
    static base::log::LogLimit lines;
    if (!listener) {
        // It accepted, and let go of its listener at once: nothing tells
        // whose it was.
        lines.warn(lg(), "本机代理出站 [{}] 的监听地址 {} 已无人监听，已拒绝向其发送流量", base::loggable(key.first),
                   key.second.to_string());
        return base::Error(fmt::format("本机代理 {} 的监听已不存在，已拒绝", key.second.to_string()));
    }
    if (is_noted(key, *listener)) return base::ok();
    // is_noted is false only for a listener with an account, so the dereference has a value. The
    // fallback covers a note call that erases the entry between the two locks.
    lines.warn(lg(), "本机代理出站 [{}] 的监听地址 {} 现由用户 {} 持有，而非最初的用户 {}: 已拒绝向其发送流量",
               base::loggable(key.first), key.second.to_string(), *listener->account,
               noted(key.first, key.second).value_or(*listener->account));
    return base::Error(fmt::format("本机代理 {} 现由另一用户监听，已拒绝", key.second.to_string()));
}

asio::awaitable<base::Result<void>> LocalProxyListeners::admit(std::string_view tag,
                                                               const base::SocketAddr& proxy) const {
    // As the outbound's address was noted (the unspecified address is
    // loopback).
    const auto ip = proxy::this_computer_address(proto::TargetAddr(proxy));
    // The lambda owns its key, as the tag is only a view, but holds a bare this: the object must
    // outlive the wait.
    auto ask = [this, key = Key{std::string(tag), base::SocketAddr(ip.value_or(proxy.ip), proxy.port)}] {
        return check(key);
    };
    co_return co_await base::run_blocking(*blocking_, ask);
}

}  // namespace corvanta::engine

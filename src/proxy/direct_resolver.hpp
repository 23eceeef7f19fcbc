// Name resolution for the service's own connections, past the fake-IP DNS.
//
// While capture is on, the system's DNS server is the adapter's own address
// and can answer with fake addresses. This resolver therefore asks public
// DNS servers itself, over UDP sockets bound to the physical card, caches the
// answers, and falls back to the system resolver only when every server
// failed, skipping any fake address it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/ip_addr.hpp"
#include "base/result.hpp"
#include "base/snapshot_slot.hpp"
#include "proxy/dns_cache.hpp"
#include "proxy/physical_interface.hpp"

namespace corvanta::proxy {

class LocalProxyGuard;

// 223.5.5.5, 119.29.29.29, 1.1.1.1, 8.8.8.8, port 53, in this order.
std::vector<base::SocketAddr> default_direct_dns_servers();

// The environment variable that replaces the server list of a DirectPath's
// resolver (read when the path is made): socket addresses separated by
// commas, e.g. "127.0.0.1:5353". Used by tests that run the whole service.
inline constexpr const char* kDirectDnsServersEnv = "CORVANTA_DIRECT_DNS_SERVERS";

// The lowest-level fallback: resolves "host:port" (host already normalised)
// and yields every address found, in the resolver's order, or the reason it
// found none.
using SystemResolve = std::function<asio::awaitable<base::Result<std::vector<base::SocketAddr>>>(
    std::string host, std::uint16_t port)>;

// The system resolver (getaddrinfo on Asio's resolver thread, so no thread
// that carries traffic waits for it).
asio::awaitable<base::Result<std::vector<base::SocketAddr>>> system_resolve(std::string host, std::uint16_t port);

struct DirectResolverOptions {
    std::vector<base::SocketAddr> servers = default_direct_dns_servers();
    std::chrono::milliseconds attempt_timeout{1200};  // per server, from the end of the send
    std::chrono::seconds max_cache_lifetime{300};     // cap on an answer's TTL
    std::size_t cache_capacity = 4096;
    SystemResolve fallback = system_resolve;
};

class DirectResolver {
public:
    explicit DirectResolver(DirectResolverOptions options = {});

    // The host's address with `port`. The host is normalised first (Unicode
    // white space trimmed, trailing dots dropped, lower-cased). IP literals
    // (other than fake ones) and "localhost" need no query. Otherwise: cache,
    // then each server once (over sockets bound to `card_index` unless 0),
    // then the system resolver. The one error is
    // "无法通过物理网卡解析域名 {} 的真实 IP 地址" with the normalised name,
    // caused by what each server and the system resolver said (timeout,
    // NXDOMAIN, no A record, ...), so that a failure can be told apart.
    asio::awaitable<base::Result<base::SocketAddr>> resolve(std::string_view host, std::uint16_t port,
                                                            std::uint32_t card_index = 0) const;

    const DnsCache& cache() const { return cache_; }

private:
    DirectResolverOptions options_;
    mutable DnsCache cache_;
};

// The name as the resolver and its cache use it.
std::string normalise_host(std::string_view host);

// The default options, with the servers of kDirectDnsServersEnv when it is
// set and reads as a list of socket addresses.
DirectResolverOptions direct_resolver_options_from_env();

// What the service's own connections go out by: the physical card and the
// direct resolver (and so the DNS cache). An engine::Runtime owns one and the
// agent its own, each shared with its outbounds, so that two engines in one
// process keep apart.
struct DirectPath {
    explicit DirectPath(DirectResolverOptions options = direct_resolver_options_from_env());
    DirectPath(const DirectPath&) = delete;
    DirectPath& operator=(const DirectPath&) = delete;

    PhysicalCard card;
    // A resolution keeps the resolver it started with. Tests and developer
    // setups that must not reach the public servers store a resolver of
    // their own (with an empty cache).
    base::SnapshotSlot<DirectResolver> resolver;
    // What connections to a proxy on this computer are checked with before
    // they carry anything (proxy/local_proxy_guard.hpp); none: unchecked
    // (the agent, a service that does not capture).
    base::SnapshotSlot<LocalProxyGuard> local_proxy_guard;
};

using DirectPathHandle = std::shared_ptr<DirectPath>;

// The path's current resolver, resolving host and port over its card.
asio::awaitable<base::Result<base::SocketAddr>> resolve_via_physical_nic(const DirectPath& path,
                                                                         std::string_view host, std::uint16_t port);

}  // namespace corvanta::proxy

// Host routes through the physical card for the proxy servers of the
// configured outbounds, so that the service's own connections to its
// upstream proxies never loop back into the adapter.
//
// A proxy outbound on the local computer (a proxy client on this machine) is
// followed one step further: the routes go to the remote servers that the
// local proxy process is connected to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.hpp"
#include "engine/route_manager.hpp"
#include "proto/config.hpp"

namespace corvanta::engine {

// What the routes are derived from; the host versions ask the process
// lookup and the system resolver.
struct BypassLookups {
    // Distinct public IPv4 peers of the process that owns a local TCP port.
    std::function<std::vector<base::Ipv4Addr>(std::uint16_t port)> upstream_ips;
    // Every address of a host name (no value or an empty list when it does
    // not resolve).
    std::function<std::vector<base::IpAddr>(const std::string& host, std::uint16_t port)> resolve;
};

// A process lookup of its own for this call, and the system resolver.
void add_outbound_bypass_routes(RouteManager& routes, const proto::CorvantaConfig& config, std::uint32_t if_index,
                                std::string_view gateway);
// Nothing here fails towards the caller: a route that cannot be added is
// logged at warn and the others are still added; besides the route
// manager's own records, local servers get one info record (target
// `corvanta_core::engine`).
void add_outbound_bypass_routes(RouteManager& routes, const proto::CorvantaConfig& config, std::uint32_t if_index,
                                std::string_view gateway, const BypassLookups& lookups);

// True for the server texts that mean this computer: exactly "127.0.0.1",
// "localhost" or "::1".
bool is_local_proxy_server(std::string_view server);

}  // namespace corvanta::engine

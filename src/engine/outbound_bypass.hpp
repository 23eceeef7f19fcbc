// Host routes through the physical card for the proxy servers of the
// configured outbounds, so that the service's own connections to its
// upstream proxies never loop back into the adapter.
//
// A proxy outbound on this computer (a proxy client on this machine) gets
// none: its proxy's own upstream connections are captured and sent direct
// inside the engine, told by their socket (engine/local_proxy_listeners.hpp).
// A route for what that proxy is connected to would take those addresses
// out of the capture for every program, and anyone who may use the proxy
// chooses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ip_addr.hpp"
#include "engine/os_services.hpp"
#include "engine/route_manager.hpp"
#include "proto/config.hpp"

namespace corvanta::engine {

// Brings the proxy servers' host routes through `routes` to what `config`
// asks for: the missing ones are added, those an earlier call added that
// the configuration no longer asks for are removed (each reload compares
// the set wanted now with `routes.server_routes`). The caller holds
// `routes.mu`.
//
// No route ever goes into the fake-IP range, the adapter's own /24, to
// loopback, to the unspecified address or to a multicast or broadcast
// address: a server name that our own fake-IP DNS answered stands for an
// address of ours, and a route out of the card for it would take it away
// from the capture (a rule that blocks it would no longer apply). Such an
// address is skipped with an info record.
//
// Nothing here fails towards the caller: a route that cannot be added is
// logged at warn and the others are still added; besides the route
// manager's own records, each proxy outbound on this computer gets one info
// record saying that it gets no route (target `corvanta_core::engine`).
void add_outbound_bypass_routes(SharedRouteManager& routes, const proto::CorvantaConfig& config,
                                std::uint32_t if_index, std::string_view gateway, const BypassLookups& lookups);

// Why `address` must not get a bypass route (the text of the info record),
// or nothing when it may; `adapter` is the adapter's own address.
std::optional<std::string_view> no_bypass_reason(const base::Ipv4Addr& address,
                                                 const std::optional<base::Ipv4Addr>& adapter);

}  // namespace corvanta::engine

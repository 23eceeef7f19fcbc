// The operating system's services that an engine captures through: the
// command runner and the command set of the route tools, the adapter's
// opener, the lookups of the physical default route and of the route the
// system takes to an address, and those behind the proxy servers' bypass
// routes. A Runtime holds them (its clean-up runs the
// route tools without an engine); `host_os_services` gives this host's, a test
// gives fakes and runs the capture set-up outside a network namespace.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/command_runner.hpp"
#include "base/ip_addr.hpp"
#include "base/result.hpp"
#include "platform/default_route.hpp"
#include "platform/route_commands.hpp"
#include "platform/route_lookup.hpp"
#include "platform/tun_adapter.hpp"

namespace corvanta::engine {

// Opens (or creates) the adapter and starts its session
// (platform::open_tun_adapter).
using TunOpener = std::function<base::Result<platform::OpenedTunAdapter>(const platform::TunAdapterRequest&)>;
// The route the system takes to an address (platform::route_to): none
// without a route, an error when the lookup could not be made.
using RouteLookup = std::function<platform::RouteLookupResult(const base::Ipv4Addr&)>;

// What the proxy servers' bypass routes are derived from.
struct BypassLookups {
    // Every address of a host name, from the system resolver (an empty list
    // when it does not resolve).
    std::function<std::vector<base::IpAddr>(const std::string& host, std::uint16_t port)> resolve;
};

struct OsServices {
    std::shared_ptr<base::CommandRunner> runner;
    std::shared_ptr<const platform::RouteCommands> route_commands;
    TunOpener open_tun;
    // Whether another process holds the adapter of that name
    // (platform::tun_adapter_held).
    std::function<bool(const std::string&)> tun_held;
    // The physical default route (platform::find_default_route).
    std::function<std::optional<platform::DefaultRoute>()> find_default_route;
    RouteLookup route_to;
    // The library that serves the adapter (platform::adapter_library).
    std::function<std::string()> adapter_library;
    BypassLookups bypass_lookups;
    // How many descriptors the process may hold (platform::descriptor_limit);
    // unset or no value: no limit.
    std::function<std::optional<std::size_t>()> descriptor_limit;
};

// This host's: the system's command runner and route tools, its adapter,
// its routing table.
OsServices host_os_services();

}  // namespace corvanta::engine

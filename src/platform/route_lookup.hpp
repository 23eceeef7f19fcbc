// Which route the system really takes to an address: how the engine checks
// that its split routes send traffic into the adapter, and names the route
// that took precedence when they do not (another VPN's 128.0.0.0/1, a
// policy rule, a route with a better metric).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_runner.hpp"
#include "base/ip_addr.hpp"
#include "base/result.hpp"

namespace corvanta::platform {

struct ChosenRoute {
    std::uint32_t if_index = 0;  // interface the traffic leaves through
    std::string route;           // the route entry that matched, as text for the log
    bool operator==(const ChosenRoute&) const = default;
};

// Windows: GetBestRoute towards the address. Linux: the kernel's lookup
// (`ip route get fibmatch`), in the calling thread's network namespace.
// Nothing when the system knows no route there. An error when the lookup
// could not be made at all (Linux: `ip` could not start, was killed, or
// failed before the kernel answered): that says nothing about the routes.
using RouteLookupResult = base::Result<std::optional<ChosenRoute>>;
RouteLookupResult route_to(const base::Ipv4Addr& destination);

// Linux's lookup: `ip -4 route get fibmatch <destination>` through
// `runner`; `index_of` gives the index of the interface its answer names.
using InterfaceIndexOf = std::uint32_t (*)(const std::string& interface);
RouteLookupResult route_via_ip(base::CommandRunner& runner, const base::Ipv4Addr& destination,
                               InterfaceIndexOf index_of);

// Linux: the first line of `ip route get fibmatch` output (the matched
// route) and the interface named after "dev" in it.
struct NamedChosenRoute {
    std::string interface;
    std::string route;
    bool operator==(const NamedChosenRoute&) const = default;
};
std::optional<NamedChosenRoute> parse_route_get(std::string_view text);

}  // namespace corvanta::platform

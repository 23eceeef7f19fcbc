/*
 * Finds the route to an IPv4 address through route_via_ip, giving it if_nametoindex, which yields
 * 0 for unknown interface names.
 */
#include "platform/route_lookup.hpp"

#include <net/if.h>

#include "platform/process_runner.hpp"

namespace corvanta::platform {

RouteLookupResult route_to(const base::Ipv4Addr& destination) {
    return route_via_ip(system_command_runner(), destination, [](const std::string& name) -> std::uint32_t {
        return ::if_nametoindex(name.c_str());
    });
}

}  // namespace corvanta::platform

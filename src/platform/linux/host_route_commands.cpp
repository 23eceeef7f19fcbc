#include <net/if.h>

#include "platform/network_namespace.hpp"
#include "platform/route_commands.hpp"

namespace corvanta::platform {

const RouteCommands& host_route_commands() {
    static const IprouteRouteCommands commands(
        [](std::uint32_t if_index) -> std::optional<std::string> {
            char name[IF_NAMESIZE] = {};
            if (::if_indextoname(if_index, name) == nullptr) return std::nullopt;
            return std::string(name);
        },
        in_initial_network_namespace());
    return commands;
}

}  // namespace corvanta::platform

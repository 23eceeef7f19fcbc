/*
 * Hands out one shared netsh command set, built on the first call.
 */
#include "platform/route_commands.hpp"

namespace corvanta::platform {

const RouteCommands& host_route_commands() {
    static const NetshRouteCommands commands;
    return commands;
}

}  // namespace corvanta::platform

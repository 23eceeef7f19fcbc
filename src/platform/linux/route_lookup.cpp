#include "platform/route_lookup.hpp"

#include <net/if.h>

#include "platform/process_runner.hpp"

namespace corvanta::platform {

std::optional<ChosenRoute> route_to(const base::Ipv4Addr& destination) {
    // "fibmatch" prints the route entry that matched rather than the
    // resolved next hop, which is what the log should name.
    auto out = system_command_runner().run({"ip", {"-4", "route", "get", "fibmatch", destination.to_string()}});
    if (!out || !out->success()) return std::nullopt;
    auto named = parse_route_get(out->stdout_text);
    if (!named) return std::nullopt;
    return ChosenRoute{::if_nametoindex(named->interface.c_str()), std::move(named->route)};
}

}  // namespace corvanta::platform

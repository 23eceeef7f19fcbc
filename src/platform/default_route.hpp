// The physical network card: the route that ordinary traffic takes to the
// internet before the adapter's split routes exist.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::platform {

struct DefaultRoute {
    std::uint32_t if_index = 0;  // interface index of the card
    std::string gateway;         // next hop, dotted decimal
    bool operator==(const DefaultRoute&) const = default;
};

// Windows: GetBestRoute towards 0.0.0.0. Linux: the default route (0.0.0.0/0)
// with a gateway and the lowest metric; the adapter only ever carries the /1
// halves and 198.18.0.0/15, so it is never taken for the card. No value when
// there is none (no network).
std::optional<DefaultRoute> find_default_route();

// Linux: the choice above made from the text of /proc/net/route. The
// interface is returned by name; `find_default_route` turns it into an index.
struct NamedDefaultRoute {
    std::string interface;
    std::string gateway;
    bool operator==(const NamedDefaultRoute&) const = default;
};
std::optional<NamedDefaultRoute> pick_default_route(std::string_view proc_net_route);

}  // namespace corvanta::platform

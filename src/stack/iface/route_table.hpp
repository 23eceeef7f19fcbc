// RouteTable: at most two routes, each a prefix reached via a router address.
//
// The interface consults it only for destinations that are not its own:
// with any-address acceptance a packet for a foreign unicast address is taken
// when the route to that address leads via one of the own addresses.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "stack/time.hpp"
#include "stack/wire/ip_address.hpp"
#include "stack/wire/ip_cidr.hpp"

namespace brindle {

struct Route {
    IpCidr cidr;
    IpAddress via_router;
    // Kept for completeness; the lookup does not consult it.
    std::optional<Instant> preferred_until;
    // Absent: the route never expires.
    std::optional<Instant> expires_at;

    bool operator==(const Route&) const = default;
};

// The table has no free place.
struct RouteTableFull {
    static constexpr std::string_view debug_text() { return "RouteTableFull"; }
    static constexpr std::string_view text() { return "Route table full"; }
};

class RouteTable {
public:
    static constexpr std::size_t capacity = 2;

    // Replaces the default route of the family (0.0.0.0/0 resp. ::/0):
    // the old one, if any, is removed first and handed back in `old`; then
    // the new route is appended. Fails (after the removal) when the table is
    // full.
    struct Update {
        bool ok = true;
        std::optional<Route> old;
    };
    Update add_default_ipv4_route(const Ipv4Address& gateway);
    Update add_default_ipv6_route(const Ipv6Address& gateway);

    // The router for a unicast destination at `now`: among unexpired routes
    // whose prefix holds it (same family), the longest prefix wins, and of
    // equal ones the later entry. A non-unicast destination is a caller error
    // (StackPanic).
    std::optional<IpAddress> lookup(const IpAddress& dst, Instant now) const;

    std::span<const Route> routes() const { return std::span(routes_).first(count_); }

private:
    Update replace_default(const IpCidr& default_cidr, const IpAddress& gateway);

    std::array<Route, capacity> routes_{};
    std::size_t count_ = 0;
};

}  // namespace brindle

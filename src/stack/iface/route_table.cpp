/*
 * Keeps the routes packed in the first count_ slots of a table with a fixed capacity. Setting a
 * default route replaces the one for the same prefix, and lookup picks the longest live prefix
 * that contains the destination.
 */
#include "stack/iface/route_table.hpp"

#include "stack/panic.hpp"

namespace brindle {

RouteTable::Update RouteTable::replace_default(const IpCidr& default_cidr, const IpAddress& gateway) {
    Update out;
    for (std::size_t i = 0; i < count_; ++i) {
        if (routes_[i].cidr == default_cidr) {
            out.old = routes_[i];
            for (std::size_t j = i + 1; j < count_; ++j) routes_[j - 1] = routes_[j];
            --count_;
            break;
        }
    }
    // Removing an old default has freed a slot, so this fails only when the table was full without
    // one, and then nothing has changed.
    if (count_ == capacity) {
        out.ok = false;
        return out;
    }
    routes_[count_++] = Route{default_cidr, gateway, std::nullopt, std::nullopt};
    return out;
}

RouteTable::Update RouteTable::add_default_ipv4_route(const Ipv4Address& gateway) {
    return replace_default(IpCidr(Ipv4Cidr(Ipv4Address::UNSPECIFIED, 0)), IpAddress(gateway));
}

RouteTable::Update RouteTable::add_default_ipv6_route(const Ipv6Address& gateway) {
    return replace_default(IpCidr(Ipv6Cidr(Ipv6Address::UNSPECIFIED, 0)), IpAddress(gateway));
}

std::optional<IpAddress> RouteTable::lookup(const IpAddress& dst, Instant now) const {
    if (!dst.is_unicast()) panic("assertion failed: addr.is_unicast()");
    const Route* best = nullptr;
    for (const Route& r : routes()) {
        // A route is still used at the very instant it expires.
        if (r.expires_at && *r.expires_at < now) continue;
        if (!r.cidr.contains(dst)) continue;
        // With >= the later of two equally long prefixes wins; a /24 beats the /0 default in
        // either order.
        if (best == nullptr || r.cidr.prefix_len() >= best->cidr.prefix_len()) best = &r;
    }
    if (best == nullptr) return std::nullopt;
    return best->via_router;
}

}  // namespace brindle

/*
 * Answers questions about the interface's own prefixes by scanning a small array in insertion
 * order. Several lookups stop at the first match, so the order of push calls decides which IPv4
 * address becomes the source and which IPv6 address starts the selection. get_source_address
 * splits by family: IPv4 takes the first entry, while IPv6 compares each usable own address with
 * the best one so far.
 */
#include "stack/common/ip_addrs.hpp"

#include "stack/panic.hpp"

namespace brindle {

bool IpAddrs::push(const IpCidr& cidr) {
    if (count_ == capacity) return false;
    entries_[count_++] = cidr;
    return true;
}

bool IpAddrs::has_ip_addr(const IpAddress& addr) const {
    for (const IpCidr& c : entries())
        if (c.address() == addr) return true;
    return false;
}

bool IpAddrs::is_directed_broadcast(const Ipv4Address& addr) const {
    for (const IpCidr& c : entries()) {
        if (!c.is_v4()) continue;
        const std::optional<Ipv4Address> b = c.v4().broadcast();
        if (b && *b == addr) return true;
    }
    return false;
}

bool IpAddrs::in_own_prefix(const IpAddress& addr) const {
    for (const IpCidr& c : entries())
        if (c.contains(addr)) return true;
    return false;
}

std::optional<Ipv4Address> IpAddrs::first_ipv4() const {
    for (const IpCidr& c : entries())
        if (c.is_v4()) return c.v4().address();
    return std::nullopt;
}

bool IpAddrs::has_ipv6() const {
    for (const IpCidr& c : entries())
        if (c.is_v6()) return true;
    return false;
}

std::optional<IpAddress> IpAddrs::get_source_address(const IpAddress& dst) const {
    // Without an own IPv4 address an IPv4 destination has no source at all, whereas the IPv6 path
    // below falls back to ::1.
    if (dst.is_v4()) {
        const std::optional<Ipv4Address> a = first_ipv4();
        if (!a) return std::nullopt;
        return IpAddress(*a);
    }
    return IpAddress(get_source_address_ipv6(dst.v6()));
}

namespace {

// Whether an own address may stand as the source for `dst`: a link-local
// destination needs a link-local source, and an unspecified or multicast
// own address serves only a link-local multicast destination, and then only
// when it is itself link-local multicast.
bool is_candidate(const Ipv6Address& own, const Ipv6Address& dst) {
    const bool dst_link_local_multicast = dst.is_multicast() && dst.multicast_scope() == MulticastScope::LinkLocal;
    if (own.is_unspecified() || own.is_multicast())
        return dst_link_local_multicast && own.is_multicast() && own.multicast_scope() == MulticastScope::LinkLocal;
    if (dst.is_link_local() || dst_link_local_multicast) return own.is_link_local();
    return true;
}

}  // namespace

Ipv6Address IpAddrs::get_source_address_ipv6(const Ipv6Address& dst) const {
    if (dst.is_unspecified()) panic("assertion failed: !dst_addr.is_unspecified()");
    if (dst.is_loopback() || !has_ipv6()) return Ipv6Address::LOOPBACK;

    // The first own IPv6 entry is the starting candidate. has_ipv6 held above, so one is found and
    // the dereferences below are valid. It is taken without asking is_candidate, so it is also the
    // answer when no own address passes that test.
    std::optional<Ipv6Cidr> candidate;
    for (const IpCidr& c : entries())
        if (c.is_v6()) {
            candidate = c.v6();
            break;
        }
    const MulticastScope dst_scope = dst.multicast_scope();
    for (const IpCidr& c : entries()) {
        if (!c.is_v6()) continue;
        const Ipv6Cidr& own = c.v6();
        if (!is_candidate(own.address(), dst)) continue;
        // Rule 1: prefer the destination itself.
        if (own.address() == dst && candidate->address() != dst) candidate = own;
        // Rule 2: prefer an appropriate scope.
        const MulticastScope own_scope = own.address().multicast_scope();
        const MulticastScope cand_scope = candidate->address().multicast_scope();
        if ((own_scope > cand_scope && cand_scope < dst_scope) || own_scope > dst_scope) candidate = own;
        // Rule 8: prefer the longest matching prefix.
        if (own.common_prefix(dst) > candidate->common_prefix(dst)) candidate = own;
    }
    return candidate->address();
}

}  // namespace brindle

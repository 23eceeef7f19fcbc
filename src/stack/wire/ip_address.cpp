/*
 * Holds the address operations that are not inline: checked construction from packet octets, scope
 * classification, text and conversion to the base library's types. Text is produced by converting
 * with to_base and letting that type format itself. IpAddress picks the stored family first and
 * then hands the work to it.
 */
#include "stack/wire/ip_address.hpp"

#include <algorithm>

#include "stack/panic.hpp"

namespace brindle {

Ipv4Address Ipv4Address::from_bytes(std::span<const std::uint8_t> bytes) {
    // Checked before the copy because a longer range would run past the end of o.
    if (bytes.size() != size) panic("IPv4 address copied from a range that is not 4 octets long");
    std::array<std::uint8_t, 4> o{};
    std::copy(bytes.begin(), bytes.end(), o.begin());
    return Ipv4Address(o);
}

std::string Ipv4Address::to_string() const { return to_base().to_string(); }

Ipv6Address Ipv6Address::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != size) panic("IPv6 address copied from a range that is not 16 octets long");
    std::array<std::uint8_t, 16> o{};
    std::copy(bytes.begin(), bytes.end(), o.begin());
    return Ipv6Address(o);
}

MulticastScope Ipv6Address::multicast_scope() const {
    if (is_multicast()) {
        // Only the low nibble decides; the high one is ignored, so ff02::1 and ff12::1 are both
        // LinkLocal, while ff03::1 falls to Unknown.
        switch (octets_[1] & 0x0F) {
            case 0x1: return MulticastScope::InterfaceLocal;
            case 0x2: return MulticastScope::LinkLocal;
            case 0x4: return MulticastScope::AdminLocal;
            case 0x5: return MulticastScope::SiteLocal;
            case 0x8: return MulticastScope::OrganizationLocal;
            case 0xE: return MulticastScope::Global;
            default: return MulticastScope::Unknown;
        }
    }
    // Needs the first eight octets to match, so fe80::1 is LinkLocal but fe80:0:0:1::1 ends as
    // Unknown, as do ::1 and the unspecified address.
    if (is_link_local()) return MulticastScope::LinkLocal;
    if (is_global_unicast() || is_unique_local()) return MulticastScope::Global;
    return MulticastScope::Unknown;
}

std::string Ipv6Address::to_string() const { return to_base().to_string(); }

std::string IpAddress::to_string() const { return is_v4() ? v4().to_string() : v6().to_string(); }

std::string IpAddress::debug_string() const {
    return (is_v4() ? "Ipv4(" : "Ipv6(") + to_string() + ")";
}

corvanta::base::IpAddr IpAddress::to_base() const {
    if (is_v4()) return corvanta::base::IpAddr(v4().to_base());
    return corvanta::base::IpAddr(v6().to_base());
}

IpAddress IpAddress::from_base(const corvanta::base::IpAddr& a) {
    // The returned family address becomes an IpAddress through its implicit constructor.
    if (a.is_v4()) return Ipv4Address::from_base(a.v4());
    return Ipv6Address::from_base(a.v6());
}

}  // namespace brindle

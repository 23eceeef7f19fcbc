/*
 * Implements prefix arithmetic: IPv4 works on a 32-bit mask from netmask, IPv6 on octets, and
 * IpCidr forwards to whichever family it holds. Constructors reject oversized prefix lengths, and
 * the shifts and octet indexes elsewhere depend on that bound. The stored address keeps its host
 * bits, so comparisons have to mask both sides.
 */
#include "stack/wire/ip_cidr.hpp"

#include <bit>

#include "stack/panic.hpp"

namespace brindle {

Ipv4Cidr::Ipv4Cidr(Ipv4Address address, std::uint8_t prefix_len) : address_(address), prefix_len_(prefix_len) {
    if (prefix_len > 32) panic("assertion failed: prefix_len <= 32");
}

Ipv4Address Ipv4Cidr::netmask() const {
    // A shift by 32 is undefined, hence the special case.
    const std::uint32_t mask = prefix_len_ == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix_len_);
    return Ipv4Address::from_u32(mask);
}

Ipv4Cidr Ipv4Cidr::network() const {
    return Ipv4Cidr(Ipv4Address::from_u32(address_.to_u32() & netmask().to_u32()), prefix_len_);
}

std::optional<Ipv4Address> Ipv4Cidr::broadcast() const {
    if (prefix_len_ >= 31) return std::nullopt;
    const std::uint32_t mask = netmask().to_u32();
    return Ipv4Address::from_u32((address_.to_u32() & mask) | ~mask);
}

bool Ipv4Cidr::contains(const Ipv4Address& addr) const {
    const std::uint32_t mask = netmask().to_u32();
    return (addr.to_u32() & mask) == (address_.to_u32() & mask);
}

std::string Ipv4Cidr::to_string() const { return address_.to_string() + "/" + std::to_string(prefix_len_); }

std::string Ipv4Cidr::debug_string() const {
    return "Cidr { address: " + address_.to_string() + ", prefix_len: " + std::to_string(prefix_len_) + " }";
}

Ipv6Cidr::Ipv6Cidr(Ipv6Address address, std::uint8_t prefix_len) : address_(address), prefix_len_(prefix_len) {
    if (prefix_len > 128) panic("assertion failed: prefix_len <= 128");
}

bool Ipv6Cidr::contains(const Ipv6Address& addr) const {
    const auto& a = address_.octets();
    const auto& b = addr.octets();
    // Whole octets are compared first, then the leftover bits: a /20 compares two octets, then the
    // top four bits of the third under mask 0xF0.
    const std::size_t whole = prefix_len_ / 8;
    for (std::size_t i = 0; i < whole; ++i) {
        if (a[i] != b[i]) return false;
    }
    const unsigned rest = prefix_len_ % 8;
    // Besides saving work, this return keeps a /128 from reading octet 16, which is past the end.
    if (rest == 0) return true;
    const std::uint8_t mask = std::uint8_t(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

std::uint8_t Ipv6Cidr::common_prefix(const Ipv6Address& addr) const {
    const auto& a = address_.octets();
    const auto& b = addr.octets();
    unsigned bits = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint8_t diff = a[i] ^ b[i];
        if (diff == 0) {
            bits += 8;
            continue;
        }
        // The first differing octet adds its equal leading bits and ends the count. 2001:db8:: and
        // 2001:db9:: differ in the last bit of octet 3, so the count is 24 + 7 = 31.
        bits += unsigned(std::countl_zero(diff));
        break;
    }
    // A /16 prefix would cap that 31 at 16. The result is at most 128 and fits the return type.
    return std::uint8_t(bits < prefix_len_ ? bits : prefix_len_);
}

std::string Ipv6Cidr::to_string() const { return address_.to_string() + "/" + std::to_string(prefix_len_); }

std::string Ipv6Cidr::debug_string() const {
    return "Cidr { address: " + address_.to_string() + ", prefix_len: " + std::to_string(prefix_len_) + " }";
}

// Both branches name the full variant type because the conditional operator needs a common type.
// Only the chosen branch runs, so the accessor of the other family is not called.
IpCidr::IpCidr(IpAddress address, std::uint8_t prefix_len)
    : v_(address.is_v4() ? std::variant<Ipv4Cidr, Ipv6Cidr>(Ipv4Cidr(address.v4(), prefix_len))
                         : std::variant<Ipv4Cidr, Ipv6Cidr>(Ipv6Cidr(address.v6(), prefix_len))) {}

IpAddress IpCidr::address() const {
    if (is_v4()) return v4().address();
    return v6().address();
}

bool IpCidr::contains(const IpAddress& addr) const {
    if (is_v4()) return addr.is_v4() && v4().contains(addr.v4());
    return addr.is_v6() && v6().contains(addr.v6());
}

std::string IpCidr::to_string() const { return is_v4() ? v4().to_string() : v6().to_string(); }

std::string IpCidr::debug_string() const {
    return is_v4() ? "Ipv4(" + v4().debug_string() + ")" : "Ipv6(" + v6().debug_string() + ")";
}

}  // namespace brindle

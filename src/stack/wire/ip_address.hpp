// Addresses of the stack: Ipv4Address, Ipv6Address and IpAddress.
//
// Plain values (octets in network order) with the predicates the interface
// needs to sort sources and destinations. Text forms are those of the service
// (dotted decimal; RFC 5952 for IPv6) so log records read the same everywhere;
// to_base()/from_base() convert to the service's own address types.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "base/ip_addr.hpp"

namespace brindle {

// Scope of an IPv6 address (RFC 4291 values); ordered by value, Unknown last.
enum class MulticastScope : std::uint8_t {
    InterfaceLocal = 0x1,
    LinkLocal = 0x2,
    AdminLocal = 0x4,
    SiteLocal = 0x5,
    OrganizationLocal = 0x8,
    Global = 0xE,
    Unknown = 0xFF,
};

class Ipv4Address {
public:
    static constexpr std::size_t size = 4;

    constexpr Ipv4Address() = default;
    constexpr Ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) : octets_{a, b, c, d} {}
    constexpr explicit Ipv4Address(std::array<std::uint8_t, 4> octets) : octets_(octets) {}
    // 192.0.2.1 == from_u32(0xC0000201).
    static constexpr Ipv4Address from_u32(std::uint32_t v) {
        return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    }
    // Copies exactly four octets; any other length is a caller error (StackPanic).
    static Ipv4Address from_bytes(std::span<const std::uint8_t> bytes);

    static const Ipv4Address UNSPECIFIED;         // 0.0.0.0
    static const Ipv4Address BROADCAST;           // 255.255.255.255
    static const Ipv4Address MULTICAST_ALL_SYSTEMS;  // 224.0.0.1

    constexpr const std::array<std::uint8_t, 4>& octets() const { return octets_; }
    constexpr std::span<const std::uint8_t> as_bytes() const { return octets_; }
    constexpr std::uint32_t to_u32() const {
        return std::uint32_t(octets_[0]) << 24 | std::uint32_t(octets_[1]) << 16 | std::uint32_t(octets_[2]) << 8 |
               std::uint32_t(octets_[3]);
    }

    constexpr bool is_unspecified() const { return to_u32() == 0; }
    constexpr bool is_broadcast() const { return to_u32() == 0xFFFFFFFFu; }
    // 224.0.0.0/4.
    constexpr bool is_multicast() const { return (octets_[0] & 0xF0) == 0xE0; }
    // Neither broadcast, multicast nor unspecified.
    constexpr bool is_unicast() const { return !is_broadcast() && !is_multicast() && !is_unspecified(); }
    // 169.254.0.0/16.
    constexpr bool is_link_local() const { return octets_[0] == 169 && octets_[1] == 254; }
    // 127.0.0.0/8.
    constexpr bool is_loopback() const { return octets_[0] == 127; }

    // Dotted decimal.
    std::string to_string() const;
    corvanta::base::Ipv4Addr to_base() const { return corvanta::base::Ipv4Addr(octets_); }
    static Ipv4Address from_base(const corvanta::base::Ipv4Addr& a) { return Ipv4Address(a.octets()); }

    constexpr auto operator<=>(const Ipv4Address&) const = default;

private:
    std::array<std::uint8_t, 4> octets_{};
};

inline constexpr Ipv4Address Ipv4Address::UNSPECIFIED{0, 0, 0, 0};
inline constexpr Ipv4Address Ipv4Address::BROADCAST{255, 255, 255, 255};
inline constexpr Ipv4Address Ipv4Address::MULTICAST_ALL_SYSTEMS{224, 0, 0, 1};

class Ipv6Address {
public:
    static constexpr std::size_t size = 16;

    constexpr Ipv6Address() = default;
    constexpr explicit Ipv6Address(std::array<std::uint8_t, 16> octets) : octets_(octets) {}
    // From eight 16-bit groups, each written big-endian: {0xfe80, 0, ..., 1} is fe80::1.
    static constexpr Ipv6Address from_segments(std::array<std::uint16_t, 8> groups) {
        std::array<std::uint8_t, 16> o{};
        for (std::size_t i = 0; i < 8; ++i) {
            o[2 * i] = std::uint8_t(groups[i] >> 8);
            o[2 * i + 1] = std::uint8_t(groups[i]);
        }
        return Ipv6Address(o);
    }
    // Copies exactly sixteen octets; any other length is a caller error (StackPanic).
    static Ipv6Address from_bytes(std::span<const std::uint8_t> bytes);

    static const Ipv6Address UNSPECIFIED;           // ::
    static const Ipv6Address LOOPBACK;              // ::1
    static const Ipv6Address LINK_LOCAL_ALL_NODES;  // ff02::1

    constexpr const std::array<std::uint8_t, 16>& octets() const { return octets_; }
    constexpr std::span<const std::uint8_t> as_bytes() const { return octets_; }
    constexpr std::uint16_t segment(std::size_t i) const {
        return std::uint16_t(octets_[2 * i] << 8 | octets_[2 * i + 1]);
    }

    constexpr bool is_unspecified() const { return *this == Ipv6Address(); }
    constexpr bool is_loopback() const { return *this == LOOPBACK; }
    // ff00::/8.
    constexpr bool is_multicast() const { return octets_[0] == 0xFF; }
    // Neither multicast nor unspecified.
    constexpr bool is_unicast() const { return !is_multicast() && !is_unspecified(); }
    // Unicast link-local in the narrow sense used for scopes: the first eight
    // octets are fe80:0:0:0.
    constexpr bool is_link_local() const {
        return octets_[0] == 0xFE && octets_[1] == 0x80 && octets_[2] == 0 && octets_[3] == 0 && octets_[4] == 0 &&
               octets_[5] == 0 && octets_[6] == 0 && octets_[7] == 0;
    }
    // 2000::/3.
    constexpr bool is_global_unicast() const { return (octets_[0] & 0xE0) == 0x20; }
    // fc00::/7.
    constexpr bool is_unique_local() const { return (octets_[0] & 0xFE) == 0xFC; }

    // Multicast: the low nibble of octet 1 when it is a known scope, else
    // Unknown. Unicast: link-local (fe80:0:0:0::/64) LinkLocal; 2000::/3 and
    // fc00::/7 Global; every other address Unknown.
    MulticastScope multicast_scope() const;

    // RFC 5952 text.
    std::string to_string() const;
    corvanta::base::Ipv6Addr to_base() const { return corvanta::base::Ipv6Addr(octets_); }
    static Ipv6Address from_base(const corvanta::base::Ipv6Addr& a) { return Ipv6Address(a.octets()); }

    constexpr auto operator<=>(const Ipv6Address&) const = default;

private:
    std::array<std::uint8_t, 16> octets_{};
};

inline constexpr Ipv6Address Ipv6Address::UNSPECIFIED{};
inline constexpr Ipv6Address Ipv6Address::LOOPBACK = Ipv6Address::from_segments({0, 0, 0, 0, 0, 0, 0, 1});
inline constexpr Ipv6Address Ipv6Address::LINK_LOCAL_ALL_NODES =
    Ipv6Address::from_segments({0xFF02, 0, 0, 0, 0, 0, 0, 1});

enum class IpVersion : std::uint8_t { Ipv4 = 4, Ipv6 = 6 };

// Either family. Display is the address text; debug_string() is the variant
// name with the text in parentheses ("Ipv4(192.0.2.1)").
class IpAddress {
public:
    constexpr IpAddress() : v_(Ipv4Address()) {}
    constexpr IpAddress(Ipv4Address a) : v_(a) {}
    constexpr IpAddress(Ipv6Address a) : v_(a) {}

    constexpr IpVersion version() const { return is_v4() ? IpVersion::Ipv4 : IpVersion::Ipv6; }
    constexpr bool is_v4() const { return v_.index() == 0; }
    constexpr bool is_v6() const { return v_.index() == 1; }
    // The stored family; asking for the other one is a caller error.
    constexpr const Ipv4Address& v4() const { return std::get<0>(v_); }
    constexpr const Ipv6Address& v6() const { return std::get<1>(v_); }

    // The unspecified address of a family (0.0.0.0 or ::).
    static constexpr IpAddress unspecified(IpVersion v) {
        return v == IpVersion::Ipv4 ? IpAddress(Ipv4Address()) : IpAddress(Ipv6Address());
    }

    constexpr bool is_unspecified() const { return is_v4() ? v4().is_unspecified() : v6().is_unspecified(); }
    constexpr bool is_multicast() const { return is_v4() ? v4().is_multicast() : v6().is_multicast(); }
    // 255.255.255.255 (IPv6 has no broadcast).
    constexpr bool is_broadcast() const { return is_v4() && v4().is_broadcast(); }
    constexpr bool is_unicast() const { return is_v4() ? v4().is_unicast() : v6().is_unicast(); }
    constexpr bool is_loopback() const { return is_v4() ? v4().is_loopback() : v6().is_loopback(); }
    constexpr std::span<const std::uint8_t> as_bytes() const { return is_v4() ? v4().as_bytes() : v6().as_bytes(); }

    std::string to_string() const;
    std::string debug_string() const;

    corvanta::base::IpAddr to_base() const;
    static IpAddress from_base(const corvanta::base::IpAddr& a);

    constexpr auto operator<=>(const IpAddress&) const = default;

private:
    std::variant<Ipv4Address, Ipv6Address> v_;
};

}  // namespace brindle

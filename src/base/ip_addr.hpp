// IP addresses and socket addresses of the service (not the stack's own types,
// which live in brindle::).
//
// Text forms follow the standard library conventions the configuration file
// and the API rely on:
//  - IPv4: dotted decimal, four parts 0-255, no leading zeros when parsing.
//  - IPv6: RFC 5952 shortest form (lower-case hex, the longest run of two or
//    more zero groups compressed, first run on a tie); only IPv4-mapped
//    addresses (::ffff:a.b.c.d) use the dotted tail. glibc's inet_ntop also
//    writes IPv4-compatible addresses (::a.b.c.d) dotted; we do not.
//  - Socket address: "a.b.c.d:port", "[v6]:port", "[v6%scope]:port" when the
//    scope id is not 0.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvanta::base {

class Ipv4Addr {
public:
    constexpr Ipv4Addr() = default;
    constexpr explicit Ipv4Addr(std::array<std::uint8_t, 4> octets) : octets_(octets) {}
    constexpr Ipv4Addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
        : octets_{a, b, c, d} {}
    // From a host-order 32-bit value (192.0.2.1 == 0xC0000201).
    static constexpr Ipv4Addr from_u32(std::uint32_t v) {
        return Ipv4Addr(std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v));
    }
    static std::optional<Ipv4Addr> parse(std::string_view text);

    constexpr const std::array<std::uint8_t, 4>& octets() const { return octets_; }
    constexpr std::uint32_t to_u32() const {
        return std::uint32_t(octets_[0]) << 24 | std::uint32_t(octets_[1]) << 16 |
               std::uint32_t(octets_[2]) << 8 | std::uint32_t(octets_[3]);
    }
    constexpr bool is_unspecified() const { return to_u32() == 0; }
    constexpr bool is_loopback() const { return octets_[0] == 127; }
    std::string to_string() const;

    constexpr auto operator<=>(const Ipv4Addr&) const = default;

private:
    std::array<std::uint8_t, 4> octets_{};
};

class Ipv6Addr {
public:
    constexpr Ipv6Addr() = default;
    constexpr explicit Ipv6Addr(std::array<std::uint8_t, 16> octets) : octets_(octets) {}
    static std::optional<Ipv6Addr> parse(std::string_view text);

    constexpr const std::array<std::uint8_t, 16>& octets() const { return octets_; }
    constexpr std::uint16_t segment(int i) const {
        return std::uint16_t(octets_[2 * i] << 8 | octets_[2 * i + 1]);
    }
    // a.b.c.d when this is ::ffff:a.b.c.d.
    std::optional<Ipv4Addr> to_ipv4_mapped() const;
    bool is_unspecified() const;
    bool is_loopback() const;
    std::string to_string() const;

    constexpr auto operator<=>(const Ipv6Addr&) const = default;

private:
    std::array<std::uint8_t, 16> octets_{};
};

class IpAddr {
public:
    constexpr IpAddr() : v_(Ipv4Addr()) {}
    constexpr IpAddr(Ipv4Addr a) : v_(a) {}
    constexpr IpAddr(Ipv6Addr a) : v_(a) {}
    // Either form; IPv6 without brackets.
    static std::optional<IpAddr> parse(std::string_view text);

    constexpr bool is_v4() const { return v_.index() == 0; }
    constexpr bool is_v6() const { return v_.index() == 1; }
    constexpr const Ipv4Addr& v4() const { return std::get<0>(v_); }
    constexpr const Ipv6Addr& v6() const { return std::get<1>(v_); }
    bool is_unspecified() const;
    bool is_loopback() const;
    std::string to_string() const;
    // The IPv4 address an IPv4-mapped IPv6 one (::ffff:a.b.c.d) stands for;
    // any other as it is.
    IpAddr unmapped() const;

    constexpr auto operator<=>(const IpAddr&) const = default;

private:
    std::variant<Ipv4Addr, Ipv6Addr> v_;
};

struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;
    std::uint32_t flowinfo = 0;  // IPv6 only
    std::uint32_t scope_id = 0;  // IPv6 only

    SocketAddr() = default;
    SocketAddr(IpAddr ip_, std::uint16_t port_, std::uint32_t flowinfo_ = 0, std::uint32_t scope_id_ = 0)
        : ip(ip_), port(port_), flowinfo(flowinfo_), scope_id(scope_id_) {}

    // "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port"; the port is required.
    static std::optional<SocketAddr> parse(std::string_view text);
    std::string to_string() const;

    auto operator<=>(const SocketAddr&) const = default;
};

}  // namespace corvanta::base

template <>
struct std::hash<corvanta::base::IpAddr> {
    std::size_t operator()(const corvanta::base::IpAddr& a) const noexcept;
};
template <>
struct std::hash<corvanta::base::SocketAddr> {
    std::size_t operator()(const corvanta::base::SocketAddr& a) const noexcept;
};

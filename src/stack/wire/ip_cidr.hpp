// Address prefixes: Ipv4Cidr, Ipv6Cidr and IpCidr.
//
// The interface keeps its own addresses as prefixes (0.0.0.1/0 and ::1/0 in
// this system) and matches routes and directed broadcasts against them.
// Display is "address/prefix_len"; debug_string() is the structure form
// "Cidr { address: 192.0.2.1, prefix_len: 24 }" (IpCidr wraps it in the
// variant name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "stack/wire/ip_address.hpp"

namespace brindle {

class Ipv4Cidr {
public:
    // 0.0.0.0/0, so that fixed-size tables of prefixes can be declared.
    Ipv4Cidr() : prefix_len_(0) {}
    // prefix_len above 32 is a caller error (StackPanic "assertion failed: prefix_len <= 32").
    Ipv4Cidr(Ipv4Address address, std::uint8_t prefix_len);

    const Ipv4Address& address() const { return address_; }
    std::uint8_t prefix_len() const { return prefix_len_; }
    // prefix_len leading one-bits.
    Ipv4Address netmask() const;
    // The address with its host bits cleared, at the same prefix length.
    Ipv4Cidr network() const;
    // The directed broadcast (all host bits set); none for /31 and /32,
    // which have no broadcast address.
    std::optional<Ipv4Address> broadcast() const;
    // Equal under the mask; a /0 prefix holds every IPv4 address.
    bool contains(const Ipv4Address& addr) const;

    std::string to_string() const;
    std::string debug_string() const;

    bool operator==(const Ipv4Cidr&) const = default;

private:
    Ipv4Address address_;
    std::uint8_t prefix_len_;
};

class Ipv6Cidr {
public:
    // ::/0.
    Ipv6Cidr() : prefix_len_(0) {}
    // prefix_len above 128 is a caller error (StackPanic "assertion failed: prefix_len <= 128").
    Ipv6Cidr(Ipv6Address address, std::uint8_t prefix_len);

    const Ipv6Address& address() const { return address_; }
    std::uint8_t prefix_len() const { return prefix_len_; }
    // The first prefix_len bits equal.
    bool contains(const Ipv6Address& addr) const;
    // Leading bits in which addr and the prefix's address agree, at most prefix_len.
    std::uint8_t common_prefix(const Ipv6Address& addr) const;

    std::string to_string() const;
    std::string debug_string() const;

    bool operator==(const Ipv6Cidr&) const = default;

private:
    Ipv6Address address_;
    std::uint8_t prefix_len_;
};

class IpCidr {
public:
    // 0.0.0.0/0.
    IpCidr() : v_(Ipv4Cidr()) {}
    IpCidr(Ipv4Cidr c) : v_(c) {}
    IpCidr(Ipv6Cidr c) : v_(c) {}
    // Family taken from the address; the bound of that family applies.
    IpCidr(IpAddress address, std::uint8_t prefix_len);

    bool is_v4() const { return v_.index() == 0; }
    bool is_v6() const { return v_.index() == 1; }
    const Ipv4Cidr& v4() const { return std::get<0>(v_); }
    const Ipv6Cidr& v6() const { return std::get<1>(v_); }
    IpVersion version() const { return is_v4() ? IpVersion::Ipv4 : IpVersion::Ipv6; }

    IpAddress address() const;
    std::uint8_t prefix_len() const { return is_v4() ? v4().prefix_len() : v6().prefix_len(); }
    // An address of the other family never matches.
    bool contains(const IpAddress& addr) const;

    std::string to_string() const;
    std::string debug_string() const;

    bool operator==(const IpCidr&) const = default;

private:
    std::variant<Ipv4Cidr, Ipv6Cidr> v_;
};

}  // namespace brindle

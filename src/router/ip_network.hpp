// An IP network: an address and a prefix length, IPv4 or IPv6.
//
// The address is kept as written: host bits after the prefix are allowed and
// ignored by `contains`, so "10.0.0.5/8" holds the same addresses as
// "10.0.0.0/8".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ip_addr.hpp"

namespace corvanta::router {

class IpNetwork {
public:
    // Prefix 32 for IPv4, 128 for IPv6.
    static IpNetwork host(base::IpAddr addr);
    // "address/prefix" with a decimal prefix of at most 32 (IPv4) or 128
    // (IPv6); nothing else is accepted (no bare address, no blanks).
    static std::optional<IpNetwork> parse(std::string_view text);

    const base::IpAddr& addr() const { return addr_; }
    std::uint8_t prefix_len() const { return prefix_; }

    // An IPv4 network never holds an IPv6 address (IPv4-mapped ones
    // included) and the reverse.
    bool contains(const base::IpAddr& ip) const;

    bool operator==(const IpNetwork&) const = default;

private:
    IpNetwork(base::IpAddr addr, std::uint8_t prefix) : addr_(addr), prefix_(prefix) {}

    base::IpAddr addr_;
    std::uint8_t prefix_ = 0;
};

}  // namespace corvanta::router

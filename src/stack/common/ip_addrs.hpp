// IpAddrs: the interface's own addresses (at most two prefixes; in this
// system 0.0.0.1/0 and ::1/0) and the questions asked of them: which source
// address answers a destination, and whether an IPv4 address is a directed
// broadcast of an own prefix.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "stack/wire/ip_address.hpp"
#include "stack/wire/ip_cidr.hpp"

namespace brindle {

class IpAddrs {
public:
    static constexpr std::size_t capacity = 2;

    // Appends a prefix; false (nothing changed) when both places are taken.
    bool push(const IpCidr& cidr);
    void clear() { count_ = 0; }

    std::span<const IpCidr> entries() const { return std::span(entries_).first(count_); }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // The address equals one of the own addresses.
    bool has_ip_addr(const IpAddress& addr) const;
    // An IPv4 address with every host bit of an own IPv4 prefix set (for
    // prefixes shorter than /31, which have a broadcast address). For
    // 0.0.0.1/0 that is 255.255.255.255.
    bool is_directed_broadcast(const Ipv4Address& addr) const;
    // Inside one of the own prefixes.
    bool in_own_prefix(const IpAddress& addr) const;

    std::optional<Ipv4Address> first_ipv4() const;
    bool has_ipv6() const;

    // IPv4: the first own IPv4 address, none without one. IPv6: as below.
    std::optional<IpAddress> get_source_address(const IpAddress& dst) const;
    // The own IPv6 address best suited to reach `dst` (RFC 6724 rules 1, 2
    // and 8 over the own addresses); ::1 for the destination ::1 or without
    // an own IPv6 address. An unspecified destination is a caller error
    // (StackPanic).
    Ipv6Address get_source_address_ipv6(const Ipv6Address& dst) const;

private:
    std::array<IpCidr, capacity> entries_{};
    std::size_t count_ = 0;
};

}  // namespace brindle

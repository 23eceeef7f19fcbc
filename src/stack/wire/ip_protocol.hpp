// IPv4 protocol / IPv6 next-header numbers. Every 8-bit value is valid: the
// named enumerators are those the stack knows, any other number is "Unknown"
// and keeps its value.
#pragma once

#include <cstdint>
#include <string>

namespace brindle {

enum class IpProtocol : std::uint8_t {
    HopByHop = 0,
    Icmp = 1,
    Igmp = 2,
    Tcp = 6,
    Udp = 17,
    Ipv6Route = 43,
    Ipv6Frag = 44,
    IpSecEsp = 50,
    IpSecAh = 51,
    Icmpv6 = 58,
    Ipv6NoNxt = 59,
    Ipv6Opts = 60,
};

constexpr std::uint8_t to_number(IpProtocol p) { return std::uint8_t(p); }

// The enumerator name, or "Unknown(n)" for an unnamed number.
std::string debug_string(IpProtocol p);

}  // namespace brindle

/*
 * Gives each named protocol number its text through a switch; an unnamed number leaves the switch
 * and is printed in decimal.
 */
#include "stack/wire/ip_protocol.hpp"

namespace brindle {

std::string debug_string(IpProtocol p) {
    switch (p) {
        case IpProtocol::HopByHop: return "HopByHop";
        case IpProtocol::Icmp: return "Icmp";
        case IpProtocol::Igmp: return "Igmp";
        case IpProtocol::Tcp: return "Tcp";
        case IpProtocol::Udp: return "Udp";
        case IpProtocol::Ipv6Route: return "Ipv6Route";
        case IpProtocol::Ipv6Frag: return "Ipv6Frag";
        case IpProtocol::IpSecEsp: return "IpSecEsp";
        case IpProtocol::IpSecAh: return "IpSecAh";
        case IpProtocol::Icmpv6: return "Icmpv6";
        case IpProtocol::Ipv6NoNxt: return "Ipv6NoNxt";
        case IpProtocol::Ipv6Opts: return "Ipv6Opts";
    }
    // 89 gives "Unknown(89)"; an enumerator added without a case above would print this way too.
    return "Unknown(" + std::to_string(unsigned(p)) + ")";
}

}  // namespace brindle

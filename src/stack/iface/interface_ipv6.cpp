// IPv6 and ICMPv6 ingress of the interface, with the hop-by-hop options.
#include <algorithm>

#include "stack/iface/iface_log.hpp"
#include "stack/iface/interface.hpp"
#include "stack/wire/ipv6_ext.hpp"

namespace brindle {
namespace {

// Octets of the offending packet an ICMPv6 error quotes: what fits the IPv6
// minimum MTU after the reply's own headers and the quoted header.
constexpr std::size_t kIcmpv6QuoteLimit = 1280 - 40 - 8 - 40;
// An error about the first octet after the fixed header.
constexpr std::uint32_t kPointerAfterFixedHeader = 40;

bool is_solicited_node_of(const Ipv6Address& dst, const Ipv6Address& own) {
    // ff02::1:ff00:0/104
    const auto& o = dst.octets();
    // The end of the all_of range is exclusive, so it covers octets 2 to 10. With octets 0, 1, 11
    // and 12 that makes the 13 octets of the /104 prefix.
    const bool solicited = o[0] == 0xFF && o[1] == 0x02 && std::all_of(o.begin() + 2, o.begin() + 11, [](auto b) {
                               return b == 0;
                           }) && o[11] == 0x01 && o[12] == 0xFF;
    return solicited && o[14] == own.octets()[14] && o[15] == own.octets()[15];
}

}  // namespace

// Loopback destinations pass even when no loopback address is configured, which the IPv4
// counterpart does not do.
bool Interface::ipv6_destination_accepted(const Ipv6Address& dst) const {
    if (ip_addrs_.has_ip_addr(IpAddress(dst)) || dst == Ipv6Address::LINK_LOCAL_ALL_NODES || dst.is_loopback())
        return true;
    // Solicited-node groups are multicast, so they must be matched before the gates below, whose
    // unicast test would refuse them even with any_ip_ on.
    for (const IpCidr& c : ip_addrs_.entries())
        if (c.is_v6() && !c.v6().address().is_loopback() && is_solicited_node_of(dst, c.v6().address())) return true;
    auto& lg = iface_log::ipv6();
    if (!any_ip_) {
        lg.trace("Rejecting IPv6 packet; any_ip=false");
        return false;
    }
    if (!dst.is_unicast()) {
        lg.trace("Rejecting IPv6 packet; {} is not a unicast address", dst.to_string());
        return false;
    }
    if (!routes_via_own_address(IpAddress(dst))) {
        lg.trace("Rejecting IPv6 packet; no matching routes");
        return false;
    }
    return true;
}

// Keeps two views of the packet: `ip` with `ip_payload` as received, for errors to quote, and
// `next` with `payload`, which move past a hop-by-hop header, for the protocol handlers.
std::optional<Packet> Interface::process_ipv6(SocketSet& sockets, std::span<const std::uint8_t> raw) {
    const WireResult<Ipv6Packet> packet = Ipv6Packet::new_checked(raw);
    if (!packet) {
        iface_log::interface().trace("iface: malformed Ipv6Packet::new_checked(ip_payload)");
        return std::nullopt;
    }
    auto& lg = iface_log::ipv6();
    const WireResult<Ipv6Repr> parsed = Ipv6Repr::parse(*packet);
    if (!parsed) {
        lg.trace("iface: malformed Ipv6Repr::parse(ipv6_packet)");
        return std::nullopt;
    }
    const Ipv6Repr& ip = *parsed;
    // Unlike IPv4, the unspecified source is refused as well. icmpv6_reply relies on this: it
    // addresses its reply to the source without a check of its own.
    if (ip.src_addr.is_multicast() || ip.src_addr.is_unspecified()) {
        lg.debug("non-unicast source address");
        return std::nullopt;
    }

    const std::span<const std::uint8_t> ip_payload = packet->payload();
    // Quotes the packet as received, so the sender gets its hop-by-hop header back too. For a
    // 1460-octet payload the quote is cut to 1192 octets, and 40 + 8 + 40 + 1192 fills the
    // 1280-octet reply exactly.
    auto param_problem = [&](Icmpv6ParamProblem reason) {
        const Icmpv6Repr problem(Icmpv6Repr::ParamProblem{
            reason, kPointerAfterFixedHeader, ip, ip_payload.first(std::min(ip_payload.size(), kIcmpv6QuoteLimit))});
        return icmpv6_reply(ip, problem);
    };

    IpProtocol next = ip.next_header;
    std::span<const std::uint8_t> payload = ip_payload;
    // Only a hop-by-hop header directly after the fixed header is unpacked. Any other extension
    // header, or a second one of this kind, reaches the default case of the protocol switch below.
    if (next == IpProtocol::HopByHop) {
        const WireResult<Ipv6ExtHeader> ext = Ipv6ExtHeader::new_checked(payload);
        if (!ext) {
            lg.trace("iface: malformed Ipv6ExtHeader::new_checked(ip_payload)");
            return std::nullopt;
        }
        const WireResult<Ipv6ExtHeaderRepr> ext_repr = Ipv6ExtHeaderRepr::parse(*ext);
        if (!ext_repr) {
            lg.trace("iface: malformed Ipv6ExtHeaderRepr::parse(&ext_hdr)");
            return std::nullopt;
        }
        const WireResult<Ipv6HopByHopHeader> hbh = Ipv6HopByHopHeader::new_checked(ext_repr->data);
        if (!hbh) {
            lg.trace("iface: malformed Ipv6HopByHopHeader::new_checked(ext_repr.data)");
            return std::nullopt;
        }
        const WireResult<Ipv6HopByHopRepr> hbh_repr = Ipv6HopByHopRepr::parse(*hbh);
        if (!hbh_repr) {
            lg.trace("iface: malformed Ipv6HopByHopRepr::parse(&hbh_hdr)");
            return std::nullopt;
        }
        // Options are judged in order and the first one that refuses the packet decides its fate,
        // so a later option cannot change the answer.
        for (const Ipv6OptionRepr& option : hbh_repr->kept()) {
            if (option.kind != Ipv6OptionRepr::Kind::Unknown) continue;
            switch (ipv6_option_failure(option)) {
                case Ipv6OptionFailure::Skip:
                    // This continues the loop over the options, not just the switch: the unknown
                    // option is ignored and the next one is looked at.
                    continue;
                case Ipv6OptionFailure::Discard:
                    return std::nullopt;
                case Ipv6OptionFailure::DiscardSendParamProblem:
                    // This answer goes out even when the packet was sent to a multicast group;
                    // icmpv6_reply then picks an own address as the source. The case below stays
                    // silent for such packets.
                    return param_problem(Icmpv6ParamProblem::UnrecognizedOption);
                case Ipv6OptionFailure::DiscardSendParamProblemUnlessMulticast:
                    if (ip.dst_addr.is_multicast()) return std::nullopt;
                    return param_problem(Icmpv6ParamProblem::UnrecognizedOption);
            }
        }
        // Both move together, so that `next` names what `payload` starts with. With an 8-octet
        // extension header, a 48-octet IP payload leaves 40 octets here.
        next = ext_repr->next_header;
        payload = ext->payload();
    }

    // The options have been handled by now, so a packet with a refusing option has already ended
    // above, whatever its destination. No socket is offered a packet that fails here.
    if (!ipv6_destination_accepted(ip.dst_addr)) return std::nullopt;

    // The handlers get a header that reads as if the extension header had never been there: the
    // next header and length match the span passed along, 40 instead of 48 in the example above.
    // `ip` must stay unchanged, since process_udp and param_problem quote it.
    Ipv6Repr inner = ip;
    inner.next_header = next;
    inner.payload_len = payload.size();
    switch (next) {
        case IpProtocol::Tcp:
            return process_tcp(sockets, IpRepr(inner), payload);
        case IpProtocol::Udp:
            return process_udp(sockets, IpRepr(inner), payload, IpRepr(ip), ip_payload);
        case IpProtocol::Icmpv6:
            return process_icmpv6(sockets, inner, payload);
        default:
            return param_problem(Icmpv6ParamProblem::UnrecognizedNxtHdr);
    }
}

// Follows the same path as process_icmpv4, but with the adjusted header from process_ipv6, so
// sockets see ICMPv6 as the next header even after a hop-by-hop header.
std::optional<Packet> Interface::process_icmpv6(SocketSet& sockets, const Ipv6Repr& ip,
                                                std::span<const std::uint8_t> payload) {
    auto& lg = iface_log::ipv6();
    const WireResult<Icmpv6Packet> packet = Icmpv6Packet::new_checked(payload);
    if (!packet) {
        lg.trace("iface: malformed Icmpv6Packet::new_checked(ip_payload)");
        return std::nullopt;
    }
    // The ICMPv6 checksum also covers a pseudo-header with both IP addresses, so the parser needs
    // them, which the ICMPv4 one does not.
    const WireResult<Icmpv6Repr> parsed =
        Icmpv6Repr::parse(IpAddress(ip.src_addr), IpAddress(ip.dst_addr), *packet, caps_.checksum);
    if (!parsed) {
        lg.trace("iface: malformed Icmpv6Repr::parse(&ip_repr.src_addr, &ip_repr.dst_addr, &icmp_packet,\n"
                 "&self.caps.checksum,)");
        return std::nullopt;
    }
    deliver_to_icmp_sockets(sockets, IpRepr(ip), IcmpRepr(*parsed));
    if (const auto* request = parsed->get<Icmpv6Repr::EchoRequest>())
        return icmpv6_reply(ip, Icmpv6Repr(Icmpv6Repr::EchoReply{request->ident, request->seq_no, request->data}));
    return std::nullopt;
}

std::optional<Packet> Interface::icmpv6_reply(const Ipv6Repr& incoming, const Icmpv6Repr& message) const {
    // A multicast or unspecified address cannot be a source, so an own address suited to reaching
    // the sender is chosen. Otherwise the reply comes from the address the packet was sent to,
    // which may be a foreign one accepted through any_ip_.
    const Ipv6Address src = (incoming.dst_addr.is_multicast() || incoming.dst_addr.is_unspecified())
                                ? ip_addrs_.get_source_address_ipv6(incoming.src_addr)
                                : incoming.dst_addr;
    return Packet{IpRepr(Ipv6Repr{src, incoming.src_addr, IpProtocol::Icmpv6, message.wire_len(), 64}), message};
}

}  // namespace brindle

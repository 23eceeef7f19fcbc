// IPv4 and ICMPv4 ingress of the interface.
#include <algorithm>

#include "stack/iface/iface_log.hpp"
#include "stack/iface/interface.hpp"

namespace brindle {
namespace {

// Octets of the offending datagram an ICMPv4 error quotes: what fits a
// 576-octet reply after its own IPv4 and ICMP headers and the quoted header.
constexpr std::size_t kIcmpv4QuoteLimit = 576 - 20 - 8 - 20;

}  // namespace

// Own, broadcast and all-systems destinations pass at once. Any other address must clear three
// gates in turn, any_ip_ first, so with that switch off every other address is refused, further
// multicast groups included.
bool Interface::ipv4_destination_accepted(const Ipv4Address& dst) const {
    if (ip_addrs_.has_ip_addr(dst) || dst.is_broadcast() || dst == Ipv4Address::MULTICAST_ALL_SYSTEMS ||
        ip_addrs_.is_directed_broadcast(dst))
        return true;
    auto& lg = iface_log::ipv4();
    if (!any_ip_) {
        lg.trace("Rejecting IPv4 packet; any_ip=false");
        return false;
    }
    // RouteTable::lookup panics on an address that is not unicast, so this test has to come before
    // the route test.
    if (!dst.is_unicast()) {
        lg.trace("Rejecting IPv4 packet; {} is not a unicast address", dst.to_string());
        return false;
    }
    if (!routes_via_own_address(dst)) {
        lg.trace("Rejecting IPv4 packet; no matching routes");
        return false;
    }
    return true;
}

// The checks narrow step by step: framing, header, source, destination. Only then does the payload
// reach a protocol handler, whose reply goes back to the caller unchanged.
std::optional<Packet> Interface::process_ipv4(SocketSet& sockets, std::span<const std::uint8_t> raw) {
    const WireResult<Ipv4Packet> packet = Ipv4Packet::new_checked(raw);
    if (!packet) {
        iface_log::interface().trace("iface: malformed Ipv4Packet::new_checked(ip_payload)");
        return std::nullopt;
    }
    auto& lg = iface_log::ipv4();
    const WireResult<Ipv4Repr> parsed = Ipv4Repr::parse(*packet, caps_.checksum);
    if (!parsed) {
        lg.trace("iface: malformed Ipv4Repr::parse(ipv4_packet, &self.caps.checksum)");
        return std::nullopt;
    }
    const Ipv4Repr& ip = *parsed;
    const Ipv4Address& src = ip.src_addr;
    if (src.is_multicast() || src.is_broadcast() || (!src.is_unspecified() && ip_addrs_.is_directed_broadcast(src))) {
        lg.debug("non-unicast or unspecified source address");
        return std::nullopt;
    }
    if (!ipv4_destination_accepted(ip.dst_addr)) return std::nullopt;

    const std::span<const std::uint8_t> payload = packet->payload();
    switch (ip.next_header) {
        case IpProtocol::Icmp:
            return process_icmpv4(sockets, ip, payload);
        case IpProtocol::Tcp:
            return process_tcp(sockets, IpRepr(ip), payload);
        case IpProtocol::Udp:
            return process_udp(sockets, IpRepr(ip), payload, IpRepr(ip), payload);
        default: {
            // The count given to first() must not exceed the span, hence the min: a 1000-octet
            // payload is quoted as 528 octets, a 100-octet one whole.
            const Icmpv4Repr unreachable(Icmpv4Repr::DstUnreachable{
                Icmpv4DstUnreachable::ProtoUnreachable, ip,
                payload.first(std::min(payload.size(), kIcmpv4QuoteLimit))});
            return icmpv4_reply(ip, unreachable);
        }
    }
}

std::optional<Packet> Interface::process_icmpv4(SocketSet& sockets, const Ipv4Repr& ip,
                                                std::span<const std::uint8_t> payload) {
    auto& lg = iface_log::ipv4();
    const WireResult<Icmpv4Packet> packet = Icmpv4Packet::new_checked(payload);
    if (!packet) {
        lg.trace("iface: malformed Icmpv4Packet::new_checked(ip_payload)");
        return std::nullopt;
    }
    const WireResult<Icmpv4Repr> parsed = Icmpv4Repr::parse(*packet, caps_.checksum);
    if (!parsed) {
        lg.trace("iface: malformed Icmpv4Repr::parse(&icmp_packet, &self.caps.checksum)");
        return std::nullopt;
    }
    // Delivery comes before the echo test, so a socket that accepts echo requests sees them and
    // the interface still answers.
    deliver_to_icmp_sockets(sockets, IpRepr(ip), IcmpRepr(*parsed));
    if (const auto* request = parsed->get<Icmpv4Repr::EchoRequest>())
        return icmpv4_reply(ip, Icmpv4Repr(Icmpv4Repr::EchoReply{request->ident, request->seq_no, request->data}));
    return std::nullopt;
}

// Addresses the message back to the sender of `incoming`, or returns nullopt where ICMP has to
// stay silent. Errors and echo replies share this path and are treated differently only for
// broadcast destinations.
std::optional<Packet> Interface::icmpv4_reply(const Ipv4Repr& incoming, const Icmpv4Repr& message) const {
    const Ipv4Address& src = incoming.src_addr;
    const Ipv4Address& dst = incoming.dst_addr;
    if (src.is_unspecified() || src.is_broadcast() || src.is_multicast() || ip_addrs_.is_directed_broadcast(src))
        return std::nullopt;
    auto reply = [&](const Ipv4Address& from) {
        return Packet{IpRepr(Ipv4Repr{from, src, IpProtocol::Icmp, message.wire_len(), 64}), message};
    };
    const bool directed_broadcast = ip_addrs_.is_directed_broadcast(dst);
    // The reply comes from the address the sender used, even a foreign one accepted through
    // any_ip_, so the sender can match it to its packet.
    if (dst.is_unicast() && !directed_broadcast) return reply(dst);
    if (dst.is_broadcast() || directed_broadcast) {
        if (message.get<Icmpv4Repr::EchoReply>() == nullptr) return std::nullopt;
        const std::optional<Ipv4Address> own = ip_addrs_.first_ipv4();
        if (!own) return std::nullopt;
        return reply(*own);
    }
    return std::nullopt;
}

}  // namespace brindle

// TCP and UDP ingress of the interface.
#include <algorithm>

#include "stack/iface/iface_log.hpp"
#include "stack/iface/interface.hpp"

namespace brindle {
namespace {

// These repeat the limits in interface_ipv4.cpp and interface_ipv6.cpp, 528 and 1192 octets. Both
// copies are local to their files, so a change to one must be made in the other as well.
constexpr std::size_t kIcmpv4QuoteLimit = 576 - 20 - 8 - 20;
constexpr std::size_t kIcmpv6QuoteLimit = 1280 - 40 - 8 - 40;

}  // namespace

// A segment ends in one of three ways: dropped, given to the one socket that owns it, or answered
// with a reset because no socket takes it.
std::optional<Packet> Interface::process_tcp(SocketSet& sockets, const IpRepr& ip,
                                             std::span<const std::uint8_t> payload) {
    auto& lg = iface_log::tcp();
    const WireResult<TcpPacket> packet = TcpPacket::new_checked(payload);
    if (!packet) {
        lg.trace("iface: malformed TcpPacket::new_checked(ip_payload)");
        return std::nullopt;
    }
    const IpAddress src = ip.src_addr();
    const IpAddress dst = ip.dst_addr();
    const WireResult<TcpRepr> parsed = TcpRepr::parse(*packet, src, dst, caps_.checksum);
    if (!parsed) {
        lg.trace("iface: malformed TcpRepr::parse(&tcp_packet, &src_addr, &dst_addr, &self.caps.checksum)");
        return std::nullopt;
    }
    const TcpRepr& segment = *parsed;

    // A segment from 0.0.0.0 (the only non-unicast source the IP checks let
    // through) can never be answered: a listening socket would take its SYN
    // and then have to address a SYN|ACK to the unspecified address, a
    // caller error in the emission path. Nothing can come of it, so it ends
    // here.
    if (!src.is_unicast()) {
        lg.debug("non-unicast source address, dropping TCP segment");
        return std::nullopt;
    }

    const IpEndpoint local{dst, segment.dst_port};
    const IpEndpoint remote{src, segment.src_port};
    // The predicate sees the whole parsed segment, not just the endpoints, so a socket can turn
    // down a segment that matches its addresses and ports.
    const std::optional<SocketHandle> owner =
        sockets.find_tcp(local, remote, [&](const TcpSocket& s) { return s.accepts(cx_, ip, segment); });
    if (owner) {
        // Processing can change when the socket next wants a poll, so the set is told for every
        // segment a socket takes, whether or not a reply results.
        sockets.touch(*owner);
        // std::get throws if the item holds another kind of socket, so this relies on find_tcp
        // returning handles of TCP sockets only.
        TcpSocket& socket = std::get<TcpSocket>(sockets.item_of(*owner).socket);
        if (std::optional<TcpReply> r = socket.process(cx_, ip, segment)) return Packet{r->ip, r->tcp};
        return std::nullopt;
    }

    // A reset must not be answered with a reset, or two hosts could send them back and forth
    // without end. An unspecified destination cannot serve as the source of the reply.
    if (segment.control == TcpControl::Rst || src.is_unspecified() || dst.is_unspecified()) return std::nullopt;
    const TcpReply rst = TcpSocket::rst_reply(ip, segment);
    return Packet{rst.ip, rst.tcp};
}

void Interface::deliver_to_icmp_sockets(SocketSet& sockets, const IpRepr& ip, const IcmpRepr& icmp) const {
    // There is no early stop as in process_udp: one message may reach several sockets, and items
    // of other kinds are passed over.
    sockets.for_each_datagram_socket([&](SocketItem& item) {
        if (auto* s = std::get_if<IcmpSocket>(&item.socket); s && s->accepts(ip, icmp, caps_.checksum))
            s->process(ip, icmp);
    });
}

// Offers the datagram to the UDP sockets and turns it into a port-unreachable error if none takes
// it. `ip` and `payload` serve delivery, `quote_ip` and `quote` only the error.
std::optional<Packet> Interface::process_udp(SocketSet& sockets, const IpRepr& ip,
                                             std::span<const std::uint8_t> payload, const IpRepr& quote_ip,
                                             std::span<const std::uint8_t> quote) {
    auto& lg = iface_log::udp();
    const WireResult<UdpPacket> packet = UdpPacket::new_checked(payload);
    if (!packet) {
        lg.trace("iface: malformed UdpPacket::new_checked(ip_payload)");
        return std::nullopt;
    }
    const WireResult<UdpRepr> parsed = UdpRepr::parse(*packet, ip.src_addr(), ip.dst_addr(), caps_.checksum);
    if (!parsed) {
        lg.trace("iface: malformed UdpRepr::parse(&udp_packet, &src_addr, &dst_addr, &self.caps.checksum)");
        return std::nullopt;
    }

    bool taken = false;
    sockets.for_each_datagram_socket([&](SocketItem& item) {
        // The callback cannot end the walk, so once a socket has taken the datagram the remaining
        // calls do nothing. If two sockets would accept it, the first in the set's order gets it.
        if (taken) return;
        auto* socket = std::get_if<UdpSocket>(&item.socket);
        if (socket == nullptr || !socket->accepts(ip_addrs_, ip, *parsed)) return;
        taken = true;
        socket->process(ip, *parsed, packet->payload());
    });
    if (taken) return std::nullopt;

    if (quote_ip.is_v4()) {
        const Icmpv4Repr unreachable(Icmpv4Repr::DstUnreachable{
            Icmpv4DstUnreachable::PortUnreachable, quote_ip.v4(), quote.first(std::min(quote.size(), kIcmpv4QuoteLimit))});
        // icmpv4_reply drops errors for broadcast and multicast destinations, so an unclaimed
        // broadcast datagram gets no answer.
        return icmpv4_reply(quote_ip.v4(), unreachable);
    }
    const Icmpv6Repr unreachable(Icmpv6Repr::DstUnreachable{
        Icmpv6DstUnreachable::PortUnreachable, quote_ip.v6(), quote.first(std::min(quote.size(), kIcmpv6QuoteLimit))});
    return icmpv6_reply(quote_ip.v6(), unreachable);
}

}  // namespace brindle

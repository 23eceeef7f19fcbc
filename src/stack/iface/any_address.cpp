/*
 * Sets up an interface that accepts traffic for foreign addresses, and supplies the two steps its
 * owner takes for a new connection. peek_tcp_packet classifies a raw packet without changing any
 * state, and make_listening_socket builds the socket for the destination it reports. That socket
 * has to exist before the same packet is processed, or the SYN finds no listener.
 */
#include "stack/iface/any_address.hpp"

#include "stack/panic.hpp"
#include "stack/wire/ip_repr.hpp"

namespace brindle {

DeviceCaps any_address_device_caps(std::size_t mtu) {
    DeviceCaps caps;
    caps.medium = Medium::Ip;
    caps.max_transmission_unit = mtu;
    caps.max_burst_size = std::nullopt;
    caps.checksum = ChecksumCaps{};
    return caps;
}

std::optional<RouteTableFull> configure_any_address(Interface& iface) {
    const Ipv4Address own_v4(0, 0, 0, 1);
    // Two free places are needed: an interface that already holds one prefix fails at the second
    // push, one that holds two at the first.
    iface.update_ip_addrs([&](IpAddrs& addrs) {
        if (!addrs.push(IpCidr(Ipv4Cidr(own_v4, 0)))) panic("iface IPv4");
        if (!addrs.push(IpCidr(Ipv6Cidr(Ipv6Address::LOOPBACK, 0)))) panic("iface IPv6");
    });
    // The routers are the own addresses just added, which is what routes_via_own_address looks
    // for. A full table returns early, with the addresses in place but any-address acceptance not
    // switched on.
    if (!iface.routes().add_default_ipv4_route(own_v4).ok) return RouteTableFull{};
    if (!iface.routes().add_default_ipv6_route(Ipv6Address::LOOPBACK).ok) return RouteTableFull{};
    iface.set_any_ip(true);
    return std::nullopt;
}

std::pair<TcpSocket, ListenResult> make_listening_socket(const IpEndpoint& endpoint) {
    TcpSocket socket{SocketBuffer(kAdapterSocketBufferSize), SocketBuffer(kAdapterSocketBufferSize)};
    socket.set_keep_alive(kAdapterKeepAlive);
    socket.set_timeout(kAdapterInactivityTimeout);
    // The socket is returned even when listening fails, so the caller must look at the result
    // before using it.
    ListenResult r = socket.listen(IpListenEndpoint(endpoint));
    return {std::move(socket), r};
}

TcpPeek peek_tcp_packet(std::span<const std::uint8_t> raw) {
    TcpPeek out;
    const ChecksumCaps ignore = ChecksumCaps::ignored();
    std::span<const std::uint8_t> payload;
    IpAddress src, dst;
    const WireResult<IpVersion> version = ip_version_of(raw);
    if (!version) {
        out.kind = TcpPeek::Kind::Malformed;
        return out;
    }
    if (*version == IpVersion::Ipv4) {
        const WireResult<Ipv4Packet> p = Ipv4Packet::new_checked(raw);
        if (!p) return {TcpPeek::Kind::Malformed, {}, {}};
        const WireResult<Ipv4Repr> r = Ipv4Repr::parse(*p, ignore);
        if (!r) return {TcpPeek::Kind::Malformed, {}, {}};
        // Still the default NotTcp, with both endpoints left empty; only a packet that parses down
        // to its TCP header gets them filled.
        if (r->next_header != IpProtocol::Tcp) return out;
        src = r->src_addr;
        dst = r->dst_addr;
        payload = p->payload();
    } else {
        const WireResult<Ipv6Packet> p = Ipv6Packet::new_checked(raw);
        if (!p) return {TcpPeek::Kind::Malformed, {}, {}};
        const WireResult<Ipv6Repr> r = Ipv6Repr::parse(*p);
        if (!r) return {TcpPeek::Kind::Malformed, {}, {}};
        if (r->next_header != IpProtocol::Tcp) return out;
        src = r->src_addr;
        dst = r->dst_addr;
        payload = p->payload();
    }
    const WireResult<TcpPacket> tp = TcpPacket::new_checked(payload);
    if (!tp) return {TcpPeek::Kind::Malformed, {}, {}};
    const WireResult<TcpRepr> seg = TcpRepr::parse(*tp, src, dst, ignore);
    if (!seg) return {TcpPeek::Kind::Malformed, {}, {}};
    out.src = IpEndpoint{src, seg->src_port};
    out.dst = IpEndpoint{dst, seg->dst_port};
    // A SYN that carries an acknowledgement is the second step of a handshake, not a request, so
    // it counts as Segment.
    const bool syn = seg->control == TcpControl::Syn && !seg->ack_number;
    out.kind = syn && src.is_unicast() ? TcpPeek::Kind::Syn : TcpPeek::Kind::Segment;
    return out;
}

}  // namespace brindle

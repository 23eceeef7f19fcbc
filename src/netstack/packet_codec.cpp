/*
 * Sorts raw IP packets into TCP segments, UDP datagrams and packets to drop, and writes UDP
 * packets for the other direction. Reading takes two steps: the IP header is parsed into a small
 * view, then the transport header is parsed with the addresses from that view, because TCP and UDP
 * checksums cover them. The two public ways in share these steps and differ in which checksums
 * they have verified; the one that takes an IpPacket may also rewrite the packet's checksum field.
 */
#include "netstack/packet_codec.hpp"

#include <optional>

#include "stack/wire/checksum.hpp"
#include "stack/wire/ip_repr.hpp"
#include "stack/wire/ipv4.hpp"
#include "stack/wire/ipv6.hpp"
#include "stack/wire/tcp.hpp"
#include "stack/wire/udp.hpp"

namespace corvanta::netstack::detail {
namespace {

using brindle::ChecksumCaps;
using brindle::ChecksumMode;
using brindle::IpAddress;
using brindle::IpProtocol;
using Checksum = base::PacketOffload::Checksum;

constexpr std::size_t kTcpChecksumOffset = 16;

InboundPacket classify_transport(IpProtocol protocol, const IpAddress& src, const IpAddress& dst,
                                 std::span<const std::uint8_t> payload, const ChecksumCaps& caps) {
    if (protocol == IpProtocol::Tcp) {
        auto packet = brindle::TcpPacket::new_checked(payload);
        if (!packet) return DroppedPacket{};
        auto repr = brindle::TcpRepr::parse(*packet, src, dst, caps);
        if (!repr) return DroppedPacket{};
        TcpSegmentInfo info{{src, repr->src_port}, {dst, repr->dst_port}, false};
        info.connection_request = repr->control == brindle::TcpControl::Syn && !repr->ack_number;
        // Addresses are checked for connection requests alone; segments of an existing connection
        // pass with the addresses they carry.
        if (info.connection_request && (is_unusable_source(src) || !dst.is_unicast())) return DroppedPacket{};
        return info;
    }
    if (protocol == IpProtocol::Udp) {
        auto packet = brindle::UdpPacket::new_checked(payload);
        if (!packet) return DroppedPacket{};
        auto repr = brindle::UdpRepr::parse(*packet, src, dst, caps);
        if (!repr) return DroppedPacket{};
        auto data = packet->payload();
        // The payload is copied, so the result stays valid when the packet's buffer is filled
        // again.
        return UdpDatagramInfo{std::vector<std::uint8_t>(data.begin(), data.end()),
                               base::SocketAddr(src.to_base(), repr->src_port),
                               base::SocketAddr(dst.to_base(), repr->dst_port)};
    }
    return DroppedPacket{};
}

}  // namespace

bool is_unusable_source(const IpAddress& source) {
    return source.is_unspecified() || source.is_broadcast() || source.is_multicast();
}

namespace {

// The transport protocol of an IP packet and where its header starts (the
// IP header checked); nothing when the packet does not read.
struct IpView {
    IpProtocol protocol;
    IpAddress src;
    IpAddress dst;
    std::size_t transport_start = 0;
    // Points into the packet's own bytes, so the view must not outlive them.
    std::span<const std::uint8_t> payload;
};

std::optional<IpView> read_ip(std::span<const std::uint8_t> packet, const ChecksumCaps& caps) {
    if (packet.empty()) return std::nullopt;
    switch (packet[0] >> 4) {
    case 4: {
        auto p = brindle::Ipv4Packet::new_checked(packet);
        if (!p) return std::nullopt;
        auto ip = brindle::Ipv4Repr::parse(*p, caps);
        if (!ip) return std::nullopt;
        // The header length is read from the packet because IPv4 options can push the transport
        // header beyond byte 20.
        return IpView{ip->next_header, ip->src_addr, ip->dst_addr, p->header_len(), p->payload()};
    }
    case 6: {
        auto p = brindle::Ipv6Packet::new_checked(packet);
        if (!p) return std::nullopt;
        auto ip = brindle::Ipv6Repr::parse(*p);
        if (!ip) return std::nullopt;
        // The transport is taken to start right behind the fixed header; extension headers are not
        // walked here.
        return IpView{ip->next_header, ip->src_addr, ip->dst_addr, brindle::IPV6_HEADER_LEN, p->payload()};
    }
    default:
        return std::nullopt;
    }
}

InboundPacket classify(std::span<const std::uint8_t> packet, const ChecksumCaps& caps) {
    auto ip = read_ip(packet, caps);
    if (!ip) return DroppedPacket{};
    return classify_transport(ip->protocol, ip->src, ip->dst, ip->payload, caps);
}

}  // namespace

InboundPacket classify_packet(std::span<const std::uint8_t> packet) { return classify(packet, ChecksumCaps{}); }

InboundPacket classify_packet(base::IpPacket& packet) {
    const base::PacketOffload& offload = packet.offload;
    // Switches off the TCP and UDP checks only; the other checks keep their defaults.
    ChecksumCaps trusted;
    trusted.tcp = ChecksumMode::Ignore;
    trusted.udp = ChecksumMode::Ignore;
    switch (offload.checksum) {
    case Checksum::Complete: return classify(packet.bytes, ChecksumCaps{});
    case Checksum::Verified: return classify(packet.bytes, trusted);
    case Checksum::Partial: break;
    }
    auto ip = read_ip(packet.bytes, ChecksumCaps{});
    if (!ip) return DroppedPacket{};
    // The offset counts from checksum_start: for TCP behind a 20-byte IPv4 header the field is at
    // 20 + 16 = 36.
    const std::size_t field = std::size_t(offload.checksum_start) + offload.checksum_offset;
    if (ip->protocol == IpProtocol::Tcp && offload.checksum_start == ip->transport_start &&
        offload.checksum_offset == kTcpChecksumOffset) {
        // The packet is left untouched: its field still holds the partial sum and its offload
        // record still says Partial, so later readers must go by that record.
        return classify_transport(ip->protocol, ip->src, ip->dst, ip->payload, trusted);
    }
    // The summed range must not begin inside the IP header, and both bytes of the field must lie
    // in the packet. For UDP at 20 with offset 6 the field is 26, so 28 bytes are needed. This
    // also keeps the subspan below within bounds.
    if (offload.checksum_start < ip->transport_start || field + 2 > packet.bytes.size()) return DroppedPacket{};
    // The field holds the pseudo-header sum: the sum over the rest completes it.
    std::span<std::uint8_t> rest = std::span<std::uint8_t>(packet.bytes).subspan(offload.checksum_start);
    std::uint16_t sum = std::uint16_t(~brindle::checksum::internet_checksum(rest));
    // In UDP a zero field means that no checksum was computed, so a computed zero is written as
    // 0xFFFF, its equal in ones' complement.
    if (ip->protocol == IpProtocol::Udp && sum == 0) sum = 0xFFFF;
    packet.bytes[field] = std::uint8_t(sum >> 8);
    packet.bytes[field + 1] = std::uint8_t(sum);
    // The record must change together with the bytes, or a later reader would take the finished
    // checksum for a partial one.
    packet.offload.checksum = Checksum::Complete;
    // The completed packet goes through the full check, so a wrong pseudo-header sum from the
    // adapter still gets it dropped.
    return classify(packet.bytes, ChecksumCaps{});
}

base::Result<std::vector<std::uint8_t>> build_udp_packet(std::span<const std::uint8_t> payload,
                                                         const base::SocketAddr& source,
                                                         const base::SocketAddr& destination) {
    if (source.ip.is_v4() != destination.ip.is_v4()) return base::Error("UDP 数据报的源地址与目的地址不属同一协议族");
    const std::size_t udp_len = brindle::UdpRepr::buffer_len(payload.size());
    const std::size_t ip_header = source.ip.is_v4() ? 20 : 40;
    // The limit covers the IP header too: with 8 bytes of UDP header the largest payload is 65507
    // bytes over IPv4 and 65487 over IPv6.
    if (udp_len + ip_header > 65535) return base::Error("UDP 数据报过长");
    const IpAddress src = IpAddress::from_base(source.ip);
    const IpAddress dst = IpAddress::from_base(destination.ip);
    const ChecksumCaps caps;
    // Made before the buffer, because it supplies both the total size and the place where the UDP
    // header begins.
    const brindle::IpRepr ip = brindle::IpRepr::make(src, dst, IpProtocol::Udp, udp_len, 64);
    std::vector<std::uint8_t> out(ip.wire_len());
    ip.emit(out, caps);
    brindle::UdpRepr udp;
    udp.src_port = source.port;
    udp.dst_port = destination.port;
    udp.emit(std::span<std::uint8_t>(out).subspan(ip.header_len()), payload, src, dst, caps);
    return out;
}

base::SocketAddr to_socket_addr(const brindle::IpEndpoint& ep) { return base::SocketAddr(ep.addr.to_base(), ep.port); }

}  // namespace corvanta::netstack::detail

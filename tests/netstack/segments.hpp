// Crafting and reading the IPv4 packets a test exchanges with the stack.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "stack/wire/ip_endpoint.hpp"
#include "stack/wire/ip_repr.hpp"
#include "stack/wire/ipv4.hpp"
#include "stack/wire/tcp.hpp"

namespace corvanta::testing {

inline brindle::IpEndpoint ep(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return brindle::IpEndpoint{brindle::Ipv4Address(a, b, c, d), port};
}

// Sequence and acknowledgment numbers are raw 32-bit values here; tcp_packet turns them into the
// stack's SeqNumber and read_tcp turns them back.
struct Segment {
    brindle::TcpControl control = brindle::TcpControl::None;
    std::uint32_t seq = 0;
    // Empty means no acknowledgment number is set, which is different from an acknowledgment of 0.
    std::optional<std::uint32_t> ack;
    std::vector<std::uint8_t> payload;
    std::uint16_t window = 65535;
};

// The window keeps its default of 65535; a test that needs another sets it on the returned segment
// before calling tcp_packet.
inline Segment seg(brindle::TcpControl control, std::uint32_t seq, std::optional<std::uint32_t> ack = std::nullopt,
                   std::vector<std::uint8_t> payload = {}) {
    Segment s;
    s.control = control;
    s.seq = seq;
    s.ack = ack;
    s.payload = std::move(payload);
    return s;
}

inline std::vector<std::uint8_t> tcp_packet(const brindle::IpEndpoint& src, const brindle::IpEndpoint& dst,
                                            const Segment& s) {
    brindle::TcpRepr t;
    t.src_port = src.port;
    t.dst_port = dst.port;
    t.control = s.control;
    t.seq_number = brindle::SeqNumber::from_u32(s.seq);
    if (s.ack) t.ack_number = brindle::SeqNumber::from_u32(*s.ack);
    t.window_len = s.window;
    // Only a segment whose control is Syn announces a segment size. This has to come before
    // buffer_len() below, since the option lengthens the TCP header.
    if (s.control == brindle::TcpControl::Syn) t.max_seg_size = 1460;
    t.payload = s.payload;
    const brindle::ChecksumCaps caps;
    // The IP header states the length of what follows, so the TCP fields and payload must be
    // complete by now.
    const auto ip = brindle::IpRepr::make(src.addr, dst.addr, brindle::IpProtocol::Tcp, t.buffer_len(), 64);
    std::vector<std::uint8_t> out(ip.wire_len());
    ip.emit(out, caps);
    // TCP goes right behind the IP header in the same buffer. The addresses are passed because the
    // TCP checksum also covers them.
    t.emit(std::span<std::uint8_t>(out).subspan(ip.header_len()), src.addr, dst.addr, caps);
    return out;
}

struct SeenSegment {
    brindle::IpEndpoint src, dst;
    brindle::TcpControl control;
    std::uint32_t seq;
    std::optional<std::uint32_t> ack;
    std::vector<std::uint8_t> payload;
};

// Unwraps IPv4, then TCP, stopping at the first layer that fails. An empty result therefore means
// either a malformed packet or one that isn't TCP, and the caller can't tell which.
inline std::optional<SeenSegment> read_tcp(std::span<const std::uint8_t> packet) {
    const brindle::ChecksumCaps caps;
    auto p = brindle::Ipv4Packet::new_checked(packet);
    if (!p) return std::nullopt;
    auto ip = brindle::Ipv4Repr::parse(*p, caps);
    if (!ip || ip->next_header != brindle::IpProtocol::Tcp) return std::nullopt;
    auto tp = brindle::TcpPacket::new_checked(p->payload());
    if (!tp) return std::nullopt;
    auto t = brindle::TcpRepr::parse(*tp, ip->src_addr, ip->dst_addr, caps);
    if (!t) return std::nullopt;
    // The payload is copied, so the result stays usable after the packet's buffer is gone.
    SeenSegment s{{ip->src_addr, t->src_port}, {ip->dst_addr, t->dst_port}, t->control, t->seq_number.to_u32(),
                  std::nullopt, std::vector<std::uint8_t>(t->payload.begin(), t->payload.end())};
    if (t->ack_number) s.ack = t->ack_number->to_u32();
    return s;
}

}  // namespace corvanta::testing

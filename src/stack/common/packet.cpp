/*
 * Sizes and writes the payload of a packet record, choosing the work by the type the payload
 * variant holds; a new alternative needs an overload in both visitors or the build fails.
 */
#include "stack/common/packet.hpp"

namespace brindle {

std::size_t payload_wire_len(const IpPayload& payload) {
    struct Len {
        std::size_t operator()(const Icmpv4Repr& r) const { return r.wire_len(); }
        std::size_t operator()(const Icmpv6Repr& r) const { return r.wire_len(); }
        std::size_t operator()(const UdpPayload& p) const { return UdpRepr::buffer_len(p.payload.size()); }
        std::size_t operator()(const TcpRepr& r) const { return r.buffer_len(); }
    };
    return std::visit(Len{}, payload);
}

void write_packet(const Packet& packet, std::span<std::uint8_t> buffer, const ChecksumCaps& caps) {
    const IpRepr& ip = packet.ip;
    ip.emit(buffer, caps);
    // Cut to the payload length, so the record sees only its own octets; a buffer shorter than
    // header plus payload would put this range out of bounds.
    const std::span<std::uint8_t> rest = buffer.subspan(ip.header_len(), ip.payload_len());
    const IpAddress src = ip.src_addr();
    const IpAddress dst = ip.dst_addr();
    // The addresses go along because the ICMPv6, UDP and TCP checksums cover a pseudo-header with
    // them; the ICMPv4 checksum does not.
    struct Write {
        std::span<std::uint8_t> out;
        const IpAddress& src;
        const IpAddress& dst;
        const ChecksumCaps& caps;
        void operator()(const Icmpv4Repr& r) const { r.emit(out, caps); }
        void operator()(const Icmpv6Repr& r) const { r.emit(src, dst, out, caps); }
        void operator()(const UdpPayload& p) const { p.udp.emit(out, p.payload, src, dst, caps); }
        void operator()(const TcpRepr& r) const { r.emit(out, src, dst, caps); }
    };
    std::visit(Write{rest, src, dst, caps}, packet.payload);
}

}  // namespace brindle

/*
 * Turns a checked IPv6 view into a record and back; the length field counts the payload alone, so
 * it is copied with no header subtracted.
 */
#include "stack/wire/ipv6.hpp"

#include "stack/panic.hpp"

namespace brindle {

WireResult<Ipv6Repr> Ipv6Repr::parse(const Ipv6Packet& packet) {
    if (packet.version() != 6) return WireError{};
    Ipv6Repr r;
    r.src_addr = packet.src_addr();
    r.dst_addr = packet.dst_addr();
    r.next_header = packet.next_header();
    r.payload_len = packet.payload_len();
    r.hop_limit = packet.hop_limit();
    return r;
}

void Ipv6Repr::emit(std::span<std::uint8_t> buffer) const {
    if (buffer.size() < IPV6_HEADER_LEN) panic("IPv6 header written into a buffer shorter than 40 octets");
    // Tested before the cast below, which would turn 65536 into 0. The full 65535 is allowed, as
    // the header is not counted.
    if (payload_len > 0xFFFF) panic("IPv6 payload longer than the payload-length field holds");
    auto p = Ipv6PacketMut::new_unchecked(buffer.first(IPV6_HEADER_LEN));
    p.set_version_6_zero_class_and_label();
    p.set_payload_len(std::uint16_t(payload_len));
    p.set_next_header(next_header);
    p.set_hop_limit(hop_limit);
    p.set_src_addr(src_addr);
    p.set_dst_addr(dst_addr);
}

}  // namespace brindle

/*
 * Turns a checked IPv4 view into a record and a record back into header octets. parse refuses
 * before it copies any field; emit writes the fields through a mutable view and deals with the
 * checksum last.
 */
#include "stack/wire/ipv4.hpp"

#include "stack/panic.hpp"

namespace brindle {

WireResult<Ipv4Repr> Ipv4Repr::parse(const Ipv4Packet& packet, const ChecksumCaps& caps) {
    if (packet.version() != 4) return WireError{};
    if (verifies(caps.ipv4) && !packet.verify_checksum()) return WireError{};
    // A first fragment has offset 0 and a last one has more-fragments clear, so both tests are
    // needed.
    if (packet.more_frags() || packet.frag_offset() != 0) return WireError{};
    Ipv4Repr r;
    r.src_addr = packet.src_addr();
    r.dst_addr = packet.dst_addr();
    r.next_header = packet.next_header();
    // Total 60 with a 24-octet header leaves 36; new_checked rules out a negative result.
    r.payload_len = std::size_t(packet.total_len()) - packet.header_len();
    r.hop_limit = packet.hop_limit();
    return r;
}

void Ipv4Repr::emit(std::span<std::uint8_t> buffer, const ChecksumCaps& caps) const {
    if (buffer.size() < IPV4_HEADER_LEN) panic("IPv4 header written into a buffer shorter than 20 octets");
    if (payload_len > 0xFFFF - IPV4_HEADER_LEN) panic("IPv4 payload longer than the total-length field holds");
    auto p = Ipv4PacketMut::new_unchecked(buffer.first(IPV4_HEADER_LEN));
    p.set_version_and_header_len(4, IPV4_HEADER_LEN);
    p.set_dscp_ecn(0);
    p.set_total_len(std::uint16_t(IPV4_HEADER_LEN + payload_len));
    p.set_ident(0);
    p.set_flags_and_frag(0x4000);
    p.set_hop_limit(hop_limit);
    p.set_next_header(next_header);
    p.set_src_addr(src_addr);
    p.set_dst_addr(dst_addr);
    if (fills(caps.ipv4)) {
        // Sums the octets written above, so it must follow every other setter.
        p.fill_checksum();
    } else {
        p.set_checksum(0);
    }
}

}  // namespace brindle

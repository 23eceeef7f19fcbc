/*
 * Reads the version and protocol of a raw packet and puts the headers of both families behind one
 * record. The peeks look at single octets only, so they work before a packet is checked. make
 * picks the family from the addresses; after that the accessors, the setter and emit follow
 * whichever alternative the variant holds.
 */
#include "stack/wire/ip_repr.hpp"

#include "stack/panic.hpp"

namespace brindle {

WireResult<IpVersion> ip_version_of(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return WireError{};
    // A first octet of 0x45 shifts to 4, 0x60 to 6.
    switch (packet[0] >> 4) {
        case 4: return IpVersion::Ipv4;
        case 6: return IpVersion::Ipv6;
        default: return WireError{};
    }
}

WireResult<IpProtocol> peek_next_header(std::span<const std::uint8_t> packet) {
    auto v = ip_version_of(packet);
    if (!v) return WireError{};
    if (*v == IpVersion::Ipv4) {
        if (packet.size() < 10) return WireError{};
        return IpProtocol(packet[9]);
    }
    if (packet.size() < 7) return WireError{};
    return IpProtocol(packet[6]);
}

IpRepr IpRepr::make(const IpAddress& src, const IpAddress& dst, IpProtocol next_header, std::size_t payload_len,
                    std::uint8_t hop_limit) {
    // A mixed pair matches neither test and reaches the panic.
    if (src.is_v4() && dst.is_v4()) return Ipv4Repr{src.v4(), dst.v4(), next_header, payload_len, hop_limit};
    if (src.is_v6() && dst.is_v6()) return Ipv6Repr{src.v6(), dst.v6(), next_header, payload_len, hop_limit};
    panic("IP version mismatch: src=" + src.debug_string() + " dst=" + dst.debug_string());
}

IpAddress IpRepr::src_addr() const { return is_v4() ? IpAddress(v4().src_addr) : IpAddress(v6().src_addr); }
IpAddress IpRepr::dst_addr() const { return is_v4() ? IpAddress(v4().dst_addr) : IpAddress(v6().dst_addr); }
IpProtocol IpRepr::next_header() const { return is_v4() ? v4().next_header : v6().next_header; }
std::size_t IpRepr::payload_len() const { return is_v4() ? v4().payload_len : v6().payload_len; }
std::uint8_t IpRepr::hop_limit() const { return is_v4() ? v4().hop_limit : v6().hop_limit; }
std::size_t IpRepr::header_len() const { return is_v4() ? IPV4_HEADER_LEN : IPV6_HEADER_LEN; }

// Goes to the variant directly because v4() and v6() return const references. Any length is
// stored; the family's emit checks whether its field can hold it.
void IpRepr::set_payload_len(std::size_t len) {
    if (is_v4()) {
        std::get<0>(v_).payload_len = len;
    } else {
        std::get<1>(v_).payload_len = len;
    }
}

void IpRepr::emit(std::span<std::uint8_t> buffer, const ChecksumCaps& caps) const {
    if (is_v4()) {
        v4().emit(buffer, caps);
    } else {
        // The IPv6 header has no checksum, so caps is not needed here.
        v6().emit(buffer);
    }
}

}  // namespace brindle

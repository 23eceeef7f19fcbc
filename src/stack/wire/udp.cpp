/*
 * Reads the two ports from a UDP datagram and writes a complete datagram around a payload. Both
 * directions sum a pseudo-header with the datagram, and a zero checksum field stands for none
 * given. Parsing expects a view whose length field was already checked.
 */
#include "stack/wire/udp.hpp"

#include <cstring>

#include "stack/panic.hpp"

namespace brindle {

WireResult<UdpRepr> UdpRepr::parse(const UdpPacket& packet, const IpAddress& src_addr, const IpAddress& dst_addr,
                                   const ChecksumCaps& caps) {
    if (packet.dst_port() == 0) return WireError{};
    if (verifies(caps.udp) && packet.checksum() != 0) {
        // Cuts the range to the length field, since octets after it are not part of the datagram
        // and would spoil the sum.
        const auto datagram = packet.buffer().first(packet.len());
        const auto sum = checksum::combine({checksum::pseudo_header_sum(src_addr, dst_addr, IpProtocol::Udp, packet.len()),
                                            checksum::internet_checksum(datagram)});
        if (sum != 0xFFFF) return WireError{};
    }
    return UdpRepr{packet.src_port(), packet.dst_port()};
}

void UdpRepr::emit(std::span<std::uint8_t> buffer, std::span<const std::uint8_t> payload, const IpAddress& src_addr,
                   const IpAddress& dst_addr, const ChecksumCaps& caps) const {
    // Keeps the total within 65535, so the cast to 16 bits below loses nothing.
    if (payload.size() > 0xFFFF - UDP_HEADER_LEN) panic("UDP payload longer than 65527 octets");
    if (buffer.size() != buffer_len(payload.size())) panic("UDP datagram written into a buffer of the wrong size");
    // memmove: the caller may have placed the payload in the buffer already.
    if (!payload.empty() && payload.data() != buffer.data() + UDP_HEADER_LEN) {
        std::memmove(buffer.data() + UDP_HEADER_LEN, payload.data(), payload.size());
    }
    auto p = UdpPacketMut::new_unchecked(buffer);
    p.set_src_port(src_port);
    p.set_dst_port(dst_port);
    const auto len = std::uint16_t(buffer.size());
    p.set_len(len);
    // The field is part of the range summed below, so old octets here would corrupt the result.
    // Left at zero, it tells the receiver there is no checksum.
    p.set_checksum(0);
    if (fills(caps.udp)) {
        auto sum = std::uint16_t(~checksum::combine({checksum::pseudo_header_sum(src_addr, dst_addr, IpProtocol::Udp, len),
                                                     checksum::internet_checksum(buffer)}));
        // 0 on the wire means "no checksum"; the same value in ones'
        // complement is 0xFFFF.
        p.set_checksum(sum == 0 ? 0xFFFF : sum);
    }
}

}  // namespace brindle

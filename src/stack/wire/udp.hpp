// UDP (RFC 768): the checked view UdpPacket and the record UdpRepr.
//
// Receive: UdpPacket::new_checked (lengths) then UdpRepr::parse (ports and
// checksum). Send: UdpRepr::emit into a buffer of buffer_len(payload) octets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "stack/wire/bytes.hpp"
#include "stack/wire/checksum.hpp"
#include "stack/wire/error.hpp"
#include "stack/wire/ip_address.hpp"

namespace brindle {

inline constexpr std::size_t UDP_HEADER_LEN = 8;

// Byte is `const std::uint8_t` (UdpPacket) or `std::uint8_t` (UdpPacketMut).
template <class Byte>
class BasicUdpPacket {
public:
    static constexpr bool is_mutable = !std::is_const_v<Byte>;

    static BasicUdpPacket new_unchecked(std::span<Byte> buffer) { return BasicUdpPacket(buffer); }

    // Refuses fewer than 8 octets, a length field below 8 and a length field
    // beyond the range. Octets after the length field are ignored.
    static WireResult<BasicUdpPacket> new_checked(std::span<Byte> buffer) {
        if (buffer.size() < UDP_HEADER_LEN) return WireError{};
        BasicUdpPacket p(buffer);
        if (p.len() < UDP_HEADER_LEN || p.len() > buffer.size()) return WireError{};
        return p;
    }

    std::span<Byte> buffer() const { return buf_; }
    std::uint16_t src_port() const { return wire_bytes::read_u16(buf_, 0); }
    std::uint16_t dst_port() const { return wire_bytes::read_u16(buf_, 2); }
    // The length field: header plus payload.
    std::uint16_t len() const { return wire_bytes::read_u16(buf_, 4); }
    std::uint16_t checksum() const { return wire_bytes::read_u16(buf_, 6); }
    // Octets 8 up to the length field (valid after new_checked).
    std::span<Byte> payload() const { return buf_.subspan(UDP_HEADER_LEN, len() - UDP_HEADER_LEN); }

    void set_src_port(std::uint16_t v) const requires is_mutable { wire_bytes::write_u16(buf_, 0, v); }
    void set_dst_port(std::uint16_t v) const requires is_mutable { wire_bytes::write_u16(buf_, 2, v); }
    void set_len(std::uint16_t v) const requires is_mutable { wire_bytes::write_u16(buf_, 4, v); }
    void set_checksum(std::uint16_t v) const requires is_mutable { wire_bytes::write_u16(buf_, 6, v); }

private:
    explicit BasicUdpPacket(std::span<Byte> b) : buf_(b) {}
    std::span<Byte> buf_;
};

using UdpPacket = BasicUdpPacket<const std::uint8_t>;
using UdpPacketMut = BasicUdpPacket<std::uint8_t>;

// The header record; the payload travels beside it.
struct UdpRepr {
    std::uint16_t src_port = 0;  // 0 allowed
    std::uint16_t dst_port = 0;  // never 0 in a parsed datagram

    // Refuses destination port 0. When caps.udp verifies, a non-zero checksum
    // must be right (pseudo-header with the length field); a zero field means
    // the sender gave none and is accepted for both families.
    static WireResult<UdpRepr> parse(const UdpPacket& packet, const IpAddress& src_addr, const IpAddress& dst_addr,
                                     const ChecksumCaps& caps);

    static constexpr std::size_t header_len() { return UDP_HEADER_LEN; }
    // Header plus payload.
    static constexpr std::size_t buffer_len(std::size_t payload_len) { return UDP_HEADER_LEN + payload_len; }

    // Writes header and payload into exactly buffer_len(payload.size())
    // octets (else StackPanic; the payload is at most 65,527 octets). The
    // payload may already sit at octet 8 of the buffer. When caps.udp fills,
    // the checksum is stored, a computed 0 as 0xFFFF.
    void emit(std::span<std::uint8_t> buffer, std::span<const std::uint8_t> payload, const IpAddress& src_addr,
              const IpAddress& dst_addr, const ChecksumCaps& caps) const;

    bool operator==(const UdpRepr&) const = default;
};

}  // namespace brindle

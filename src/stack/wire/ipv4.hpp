// IPv4 header (RFC 791): the checked view Ipv4Packet and the record Ipv4Repr.
//
// Receive: Ipv4Packet::new_checked (lengths) then Ipv4Repr::parse (version,
// header checksum, fragments). Options are read past and not kept; every
// fragment is refused, as the stack neither reassembles nor fragments.
// Send: Ipv4Repr::emit writes a fixed 20-octet header with don't-fragment set
// and identification 0.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "stack/wire/bytes.hpp"
#include "stack/wire/checksum.hpp"
#include "stack/wire/error.hpp"
#include "stack/wire/ip_address.hpp"
#include "stack/wire/ip_protocol.hpp"

namespace brindle {

inline constexpr std::size_t IPV4_HEADER_LEN = 20;

// A view over a caller's octets. Byte is `const std::uint8_t` for received
// packets (Ipv4Packet) or `std::uint8_t` for a buffer being written
// (Ipv4PacketMut, whose setters change the octets in place).
template <class Byte>
class BasicIpv4Packet {
public:
    static constexpr bool is_mutable = !std::is_const_v<Byte>;

    // No checks: the caller knows the range holds a full header (used when writing).
    static BasicIpv4Packet new_unchecked(std::span<Byte> buffer) { return BasicIpv4Packet(buffer); }

    // Refuses, in this order: fewer than 20 octets; a header-length field
    // below 5 words; a header length beyond the range; a header length beyond
    // the total length; a total length beyond the range. Octets after the
    // total length are accepted and ignored.
    static WireResult<BasicIpv4Packet> new_checked(std::span<Byte> buffer) {
        if (buffer.size() < IPV4_HEADER_LEN) return WireError{};
        BasicIpv4Packet p(buffer);
        const std::size_t hl = p.header_len();
        // A header shorter than the fixed part would let the payload overlap
        // the header; no sender produces it.
        if (hl < IPV4_HEADER_LEN) return WireError{};
        if (hl > buffer.size()) return WireError{};
        if (hl > p.total_len()) return WireError{};
        if (p.total_len() > buffer.size()) return WireError{};
        return p;
    }

    std::span<Byte> buffer() const { return buf_; }

    std::uint8_t version() const { return buf_[0] >> 4; }
    // In octets (the field counts 32-bit words).
    std::size_t header_len() const { return std::size_t(buf_[0] & 0x0F) * 4; }
    std::uint8_t dscp() const { return buf_[1] >> 2; }
    std::uint8_t ecn() const { return buf_[1] & 0x03; }
    std::uint16_t total_len() const { return wire_bytes::read_u16(buf_, 2); }
    std::uint16_t ident() const { return wire_bytes::read_u16(buf_, 4); }
    bool dont_frag() const { return (buf_[6] & 0x40) != 0; }
    bool more_frags() const { return (buf_[6] & 0x20) != 0; }
    // In octets (the field counts 8-octet units).
    std::uint16_t frag_offset() const { return std::uint16_t((wire_bytes::read_u16(buf_, 6) & 0x1FFF) * 8); }
    std::uint8_t hop_limit() const { return buf_[8]; }
    IpProtocol next_header() const { return IpProtocol(buf_[9]); }
    std::uint16_t checksum() const { return wire_bytes::read_u16(buf_, 10); }
    Ipv4Address src_addr() const { return Ipv4Address::from_bytes(std::span<const std::uint8_t>(buf_).subspan(12, 4)); }
    Ipv4Address dst_addr() const { return Ipv4Address::from_bytes(std::span<const std::uint8_t>(buf_).subspan(16, 4)); }

    // The header's own octets sum to 0xFFFF.
    bool verify_checksum() const {
        return checksum::internet_checksum(std::span<const std::uint8_t>(buf_).first(header_len())) == 0xFFFF;
    }

    // Octets from the header length up to the total length (valid after new_checked).
    std::span<Byte> payload() const { return buf_.subspan(header_len(), total_len() - header_len()); }

    void set_version_and_header_len(std::uint8_t version, std::size_t header_len) const requires is_mutable {
        buf_[0] = std::uint8_t(version << 4 | ((header_len / 4) & 0x0F));
    }
    void set_dscp_ecn(std::uint8_t v) const requires is_mutable { buf_[1] = v; }
    void set_total_len(std::uint16_t v) const requires is_mutable { wire_bytes::write_u16(buf_, 2, v); }
    void set_ident(std::uint16_t v) const requires is_mutable { wire_bytes::write_u16(buf_, 4, v); }
    // Flags and fragment offset (octets 6-7) as one field.
    void set_flags_and_frag(std::uint16_t v) const requires is_mutable { wire_bytes::write_u16(buf_, 6, v); }
    void set_hop_limit(std::uint8_t v) const requires is_mutable { buf_[8] = v; }
    void set_next_header(IpProtocol p) const requires is_mutable { buf_[9] = to_number(p); }
    void set_checksum(std::uint16_t v) const requires is_mutable { wire_bytes::write_u16(buf_, 10, v); }
    void set_src_addr(const Ipv4Address& a) const requires is_mutable {
        std::copy(a.octets().begin(), a.octets().end(), buf_.begin() + 12);
    }
    void set_dst_addr(const Ipv4Address& a) const requires is_mutable {
        std::copy(a.octets().begin(), a.octets().end(), buf_.begin() + 16);
    }
    // Zeroes the field, sums the header and stores the complement.
    void fill_checksum() const requires is_mutable {
        set_checksum(0);
        set_checksum(std::uint16_t(~checksum::internet_checksum(std::span<const std::uint8_t>(buf_).first(header_len()))));
    }

private:
    explicit BasicIpv4Packet(std::span<Byte> b) : buf_(b) {}
    std::span<Byte> buf_;
};

using Ipv4Packet = BasicIpv4Packet<const std::uint8_t>;
using Ipv4PacketMut = BasicIpv4Packet<std::uint8_t>;

struct Ipv4Repr {
    Ipv4Address src_addr;
    Ipv4Address dst_addr;
    IpProtocol next_header = IpProtocol::Tcp;
    // Octets after the header.
    std::size_t payload_len = 0;
    // The TTL.
    std::uint8_t hop_limit = 64;

    // Refuses a version other than 4, a wrong header checksum when caps.ipv4
    // verifies, and any fragment (more-fragments set or a non-zero offset).
    static WireResult<Ipv4Repr> parse(const Ipv4Packet& packet, const ChecksumCaps& caps);

    // Always 20: options are never written.
    static constexpr std::size_t header_len() { return IPV4_HEADER_LEN; }
    std::size_t buffer_len() const { return IPV4_HEADER_LEN; }
    // Header plus payload.
    std::size_t wire_len() const { return IPV4_HEADER_LEN + payload_len; }

    // Writes the 20 header octets at the front of `buffer` (at least 20
    // octets; shorter is a caller error, StackPanic). The checksum is filled
    // when caps.ipv4 fills, else left 0.
    void emit(std::span<std::uint8_t> buffer, const ChecksumCaps& caps) const;

    bool operator==(const Ipv4Repr&) const = default;
};

}  // namespace brindle

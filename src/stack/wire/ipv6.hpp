// IPv6 fixed header (RFC 8200): the checked view Ipv6Packet and the record
// Ipv6Repr. Traffic class and flow label are ignored on receive and written
// as 0; a payload length of 0 is an empty payload (no jumbograms).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "stack/wire/bytes.hpp"
#include "stack/wire/error.hpp"
#include "stack/wire/ip_address.hpp"
#include "stack/wire/ip_protocol.hpp"

namespace brindle {

inline constexpr std::size_t IPV6_HEADER_LEN = 40;

// Byte is `const std::uint8_t` (Ipv6Packet) or `std::uint8_t` (Ipv6PacketMut).
template <class Byte>
class BasicIpv6Packet {
public:
    static constexpr bool is_mutable = !std::is_const_v<Byte>;

    static BasicIpv6Packet new_unchecked(std::span<Byte> buffer) { return BasicIpv6Packet(buffer); }

    // Refuses fewer than 40 octets and 40 + payload length beyond the range.
    // Octets after 40 + payload length are ignored.
    static WireResult<BasicIpv6Packet> new_checked(std::span<Byte> buffer) {
        if (buffer.size() < IPV6_HEADER_LEN) return WireError{};
        BasicIpv6Packet p(buffer);
        if (IPV6_HEADER_LEN + p.payload_len() > buffer.size()) return WireError{};
        return p;
    }

    std::span<Byte> buffer() const { return buf_; }

    std::uint8_t version() const { return buf_[0] >> 4; }
    std::uint8_t traffic_class() const { return std::uint8_t((buf_[0] & 0x0F) << 4 | buf_[1] >> 4); }
    std::uint32_t flow_label() const {
        return std::uint32_t(buf_[1] & 0x0F) << 16 | std::uint32_t(buf_[2]) << 8 | buf_[3];
    }
    std::uint16_t payload_len() const { return wire_bytes::read_u16(buf_, 4); }
    IpProtocol next_header() const { return IpProtocol(buf_[6]); }
    std::uint8_t hop_limit() const { return buf_[7]; }
    Ipv6Address src_addr() const { return Ipv6Address::from_bytes(std::span<const std::uint8_t>(buf_).subspan(8, 16)); }
    Ipv6Address dst_addr() const { return Ipv6Address::from_bytes(std::span<const std::uint8_t>(buf_).subspan(24, 16)); }

    // Octets 40 up to 40 + payload length (valid after new_checked).
    std::span<Byte> payload() const { return buf_.subspan(IPV6_HEADER_LEN, payload_len()); }

    // Version 6, traffic class 0, flow label 0.
    void set_version_6_zero_class_and_label() const requires is_mutable {
        buf_[0] = 0x60;
        buf_[1] = 0;
        buf_[2] = 0;
        buf_[3] = 0;
    }
    void set_payload_len(std::uint16_t v) const requires is_mutable { wire_bytes::write_u16(buf_, 4, v); }
    void set_next_header(IpProtocol p) const requires is_mutable { buf_[6] = to_number(p); }
    void set_hop_limit(std::uint8_t v) const requires is_mutable { buf_[7] = v; }
    void set_src_addr(const Ipv6Address& a) const requires is_mutable {
        std::copy(a.octets().begin(), a.octets().end(), buf_.begin() + 8);
    }
    void set_dst_addr(const Ipv6Address& a) const requires is_mutable {
        std::copy(a.octets().begin(), a.octets().end(), buf_.begin() + 24);
    }

private:
    explicit BasicIpv6Packet(std::span<Byte> b) : buf_(b) {}
    std::span<Byte> buf_;
};

using Ipv6Packet = BasicIpv6Packet<const std::uint8_t>;
using Ipv6PacketMut = BasicIpv6Packet<std::uint8_t>;

struct Ipv6Repr {
    Ipv6Address src_addr;
    Ipv6Address dst_addr;
    IpProtocol next_header = IpProtocol::Tcp;
    // The payload-length field: octets after the fixed header.
    std::size_t payload_len = 0;
    std::uint8_t hop_limit = 64;

    // Refuses a version other than 6.
    static WireResult<Ipv6Repr> parse(const Ipv6Packet& packet);

    static constexpr std::size_t header_len() { return IPV6_HEADER_LEN; }
    std::size_t buffer_len() const { return IPV6_HEADER_LEN; }
    std::size_t wire_len() const { return IPV6_HEADER_LEN + payload_len; }

    // Writes the 40 header octets at the front of `buffer` (at least 40
    // octets; shorter is a caller error, StackPanic).
    void emit(std::span<std::uint8_t> buffer) const;

    bool operator==(const Ipv6Repr&) const = default;
};

}  // namespace brindle

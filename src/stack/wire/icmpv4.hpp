// ICMPv4 messages (RFC 792): the checked view Icmpv4Packet and the record
// Icmpv4Repr of the four message kinds the stack handles: echo request and
// reply, destination unreachable and time exceeded.
//
// Receive: Icmpv4Packet::new_checked (at least the 8-octet header), then
// Icmpv4Repr::parse (checksum when caps.icmpv4 verifies, type and code, and
// for the two error messages the quoted IPv4 header). Every other type is
// refused. Parsing never copies: `data` is a range of the received packet.
// Send: Icmpv4Repr::emit into a buffer of exactly wire_len() octets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>

#include "stack/wire/bytes.hpp"
#include "stack/wire/checksum.hpp"
#include "stack/wire/error.hpp"
#include "stack/wire/ipv4.hpp"

namespace brindle {

inline constexpr std::size_t ICMPV4_HEADER_LEN = 8;

// ICMPv4 type numbers.
enum class Icmpv4Message : std::uint8_t {
    EchoReply = 0,
    DstUnreachable = 3,
    Redirect = 5,
    EchoRequest = 8,
    RouterAdvert = 9,
    RouterSolicit = 10,
    TimeExceeded = 11,
    ParamProblem = 12,
    Timestamp = 13,
    TimestampReply = 14,
};

// Destination-unreachable codes (RFC 792, RFC 1812). Any other code is kept
// as its number, so a parsed message is written back with the code received.
enum class Icmpv4DstUnreachable : std::uint8_t {
    NetUnreachable = 0,
    HostUnreachable = 1,
    ProtoUnreachable = 2,
    PortUnreachable = 3,
    FragRequired = 4,
    SrcRouteFailed = 5,
    DstNetUnknown = 6,
    DstHostUnknown = 7,
    SrcHostIsolated = 8,
    NetProhibited = 9,
    HostProhibited = 10,
    NetUnreachToS = 11,
    HostUnreachToS = 12,
    CommProhibited = 13,
    HostPrecedViol = 14,
    PrecedCutoff = 15,
};
constexpr bool is_known(Icmpv4DstUnreachable r) { return std::uint8_t(r) <= 15; }

// Time-exceeded codes; other codes are kept as their number.
enum class Icmpv4TimeExceeded : std::uint8_t {
    TtlExpired = 0,
    FragExpired = 1,
};
constexpr bool is_known(Icmpv4TimeExceeded r) { return std::uint8_t(r) <= 1; }

// A view over a caller's octets: `const std::uint8_t` for received messages
// (Icmpv4Packet), `std::uint8_t` for a buffer being written (Icmpv4PacketMut).
template <class Byte>
class BasicIcmpv4Packet {
public:
    static constexpr bool is_mutable = !std::is_const_v<Byte>;

    static BasicIcmpv4Packet new_unchecked(std::span<Byte> buffer) { return BasicIcmpv4Packet(buffer); }

    // Refuses fewer than 8 octets.
    static WireResult<BasicIcmpv4Packet> new_checked(std::span<Byte> buffer) {
        if (buffer.size() < ICMPV4_HEADER_LEN) return WireError{};
        return BasicIcmpv4Packet(buffer);
    }

    std::span<Byte> buffer() const { return buf_; }

    Icmpv4Message msg_type() const { return Icmpv4Message(buf_[0]); }
    std::uint8_t msg_code() const { return buf_[1]; }
    std::uint16_t checksum() const { return wire_bytes::read_u16(buf_, 2); }
    // Octets 4-5 and 6-7 of echo messages.
    std::uint16_t echo_ident() const { return wire_bytes::read_u16(buf_, 4); }
    std::uint16_t echo_seq_no() const { return wire_bytes::read_u16(buf_, 6); }
    // Everything after the 8-octet header.
    std::span<Byte> data() const { return buf_.subspan(ICMPV4_HEADER_LEN); }

    // The whole message sums to 0xFFFF (ICMPv4 has no pseudo-header).
    bool verify_checksum() const {
        return checksum::internet_checksum(std::span<const std::uint8_t>(buf_)) == 0xFFFF;
    }

    void set_msg_type(Icmpv4Message t) const requires is_mutable { buf_[0] = std::uint8_t(t); }
    void set_msg_code(std::uint8_t c) const requires is_mutable { buf_[1] = c; }
    void set_checksum(std::uint16_t v) const requires is_mutable { wire_bytes::write_u16(buf_, 2, v); }
    // Octets 4-7 as one field (echo identifier and sequence, or zero).
    void set_rest_of_header(std::uint32_t v) const requires is_mutable { wire_bytes::write_u32(buf_, 4, v); }
    // Zeroes the field, sums the whole buffer and stores the complement.
    void fill_checksum() const requires is_mutable {
        set_checksum(0);
        set_checksum(std::uint16_t(~checksum::internet_checksum(std::span<const std::uint8_t>(buf_))));
    }

private:
    explicit BasicIcmpv4Packet(std::span<Byte> b) : buf_(b) {}
    std::span<Byte> buf_;
};

using Icmpv4Packet = BasicIcmpv4Packet<const std::uint8_t>;
using Icmpv4PacketMut = BasicIcmpv4Packet<std::uint8_t>;

class Icmpv4Repr {
public:
    struct EchoRequest {
        std::uint16_t ident = 0;
        std::uint16_t seq_no = 0;
        std::span<const std::uint8_t> data;
    };
    struct EchoReply {
        std::uint16_t ident = 0;
        std::uint16_t seq_no = 0;
        std::span<const std::uint8_t> data;
    };
    // `header` describes the quoted datagram: its source, destination,
    // protocol and TTL, with payload_len = the quoted octets after its header
    // (on receive) or the offending datagram's payload length (on send).
    // `data` holds the quoted octets after that header.
    struct DstUnreachable {
        Icmpv4DstUnreachable reason = Icmpv4DstUnreachable::PortUnreachable;
        Ipv4Repr header;
        std::span<const std::uint8_t> data;
    };
    struct TimeExceeded {
        Icmpv4TimeExceeded reason = Icmpv4TimeExceeded::TtlExpired;
        Ipv4Repr header;
        std::span<const std::uint8_t> data;
    };
    using Message = std::variant<EchoRequest, EchoReply, DstUnreachable, TimeExceeded>;

    Icmpv4Repr(Message m) : msg_(m) {}  // NOLINT(google-explicit-constructor): a record is one of its messages
    Icmpv4Repr(EchoRequest m) : msg_(m) {}
    Icmpv4Repr(EchoReply m) : msg_(m) {}
    Icmpv4Repr(DstUnreachable m) : msg_(m) {}
    Icmpv4Repr(TimeExceeded m) : msg_(m) {}

    // Refuses, in this order: a checksum that does not sum to 0xFFFF when
    // caps.icmpv4 verifies; an echo message with a non-zero code; any type
    // other than echo request/reply, destination unreachable and time
    // exceeded. For the two error messages the quoted octets must hold at
    // least 20 octets, a quoted header length within them, a quoted total
    // length between that header length and the quoted octets, and at least
    // 8 octets after the quoted header. The quoted version is not checked.
    static WireResult<Icmpv4Repr> parse(const Icmpv4Packet& packet, const ChecksumCaps& caps);

    const Message& message() const { return msg_; }
    template <class M>
    const M* get() const { return std::get_if<M>(&msg_); }

    // 8 + data for echo messages, 8 + 20 + data for error messages.
    std::size_t buffer_len() const;
    std::size_t wire_len() const { return buffer_len(); }

    // Writes the message into `buffer`, sized by the caller to wire_len()
    // octets; `data` is copied as far as the buffer holds it. The quoted
    // header is written by the IPv4 writer (its own checksum per caps.ipv4);
    // the message checksum is filled when caps.icmpv4 fills, else left 0. A
    // buffer shorter than the fixed part (8, or 28 for error messages) is a
    // caller error (StackPanic).
    void emit(std::span<std::uint8_t> buffer, const ChecksumCaps& caps) const;

    // Records refer to the octets they were parsed from; equal when every
    // field and the data octets are equal.
    friend bool operator==(const Icmpv4Repr& a, const Icmpv4Repr& b);

private:
    Message msg_;
};

}  // namespace brindle

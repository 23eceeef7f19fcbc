// ICMPv6 messages (RFC 4443): the checked view Icmpv6Packet and the record
// Icmpv6Repr of the error messages (destination unreachable, packet too big,
// time exceeded, parameter problem), echo request and reply, and the MLD
// messages (icmpv6_mld.hpp).
//
// Receive: Icmpv6Packet::new_checked accepts only the known types (neighbour
// discovery included, RPL and unlisted types refused) with at least their
// header length; Icmpv6Repr::parse verifies the checksum over the
// pseudo-header when caps.icmpv6 verifies and refuses the neighbour-discovery
// types, which the stack recognises but never handles (it has no link
// layer). Parsing never copies. Send: Icmpv6Repr::emit into a buffer of
// exactly wire_len() octets. Error messages never exceed 1240 octets, so that
// with an IPv6 header they fit the IPv6 minimum MTU of 1280.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "stack/wire/bytes.hpp"
#include "stack/wire/checksum.hpp"
#include "stack/wire/error.hpp"
#include "stack/wire/icmpv6_mld.hpp"
#include "stack/wire/ip_address.hpp"
#include "stack/wire/ipv6.hpp"

namespace brindle {

inline constexpr std::size_t ICMPV6_HEADER_LEN = 8;
// Largest error message: the IPv6 minimum MTU less one IPv6 header.
inline constexpr std::size_t ICMPV6_MAX_ERROR_LEN = 1280 - IPV6_HEADER_LEN;

// ICMPv6 type numbers; any other number is kept as its value.
enum class Icmpv6Message : std::uint8_t {
    DstUnreachable = 1,
    PktTooBig = 2,
    TimeExceeded = 3,
    ParamProblem = 4,
    EchoRequest = 128,
    EchoReply = 129,
    MldQuery = 130,
    RouterSolicit = 133,
    RouterAdvert = 134,
    NeighborSolicit = 135,
    NeighborAdvert = 136,
    Redirect = 137,
    MldReport = 143,
    RplControl = 155,
};

// The log text of a type ("echo request", ...; an unlisted type is its number).
std::string to_string(Icmpv6Message type);
std::ostream& operator<<(std::ostream& os, Icmpv6Message type);
// The octets before a message's data: 8 for most types, 28 for a listener
// query, 16 for a router advertisement, 24 for neighbour messages, 40 for a
// redirect, 4 for RPL and every unlisted type.
std::size_t icmpv6_header_len(Icmpv6Message type);

// Destination-unreachable codes; others are kept as their number.
enum class Icmpv6DstUnreachable : std::uint8_t {
    NoRoute = 0,
    AdminProhibit = 1,
    BeyondScope = 2,
    AddrUnreachable = 3,
    PortUnreachable = 4,
    FailedPolicy = 5,
    RejectRoute = 6,
};
// Time-exceeded codes; others are kept as their number.
enum class Icmpv6TimeExceeded : std::uint8_t {
    HopLimitExceeded = 0,
    FragReassemExceeded = 1,
};
// Parameter-problem codes; others are kept as their number.
enum class Icmpv6ParamProblem : std::uint8_t {
    ErroneousHdrField = 0,
    UnrecognizedNxtHdr = 1,
    UnrecognizedOption = 2,
};

// A view over a caller's octets: `const std::uint8_t` for received messages
// (Icmpv6Packet), `std::uint8_t` for a buffer being written (Icmpv6PacketMut).
template <class Byte>
class BasicIcmpv6Packet {
public:
    static constexpr bool is_mutable = !std::is_const_v<Byte>;

    static BasicIcmpv6Packet new_unchecked(std::span<Byte> buffer) { return BasicIcmpv6Packet(buffer); }

    // Refuses, in this order: fewer than 4 octets; a type outside 1-4,
    // 128-130, 133-137 and 143; fewer than 8 octets or fewer than the type's
    // header length.
    static WireResult<BasicIcmpv6Packet> new_checked(std::span<Byte> buffer) {
        if (buffer.size() < 4) return WireError{};
        BasicIcmpv6Packet p(buffer);
        if (!is_checked_type(p.msg_type())) return WireError{};
        if (buffer.size() < ICMPV6_HEADER_LEN || buffer.size() < icmpv6_header_len(p.msg_type())) return WireError{};
        return p;
    }

    std::span<Byte> buffer() const { return buf_; }

    Icmpv6Message msg_type() const { return Icmpv6Message(buf_[0]); }
    std::uint8_t msg_code() const { return buf_[1]; }
    std::uint16_t checksum() const { return wire_bytes::read_u16(buf_, 2); }
    // Octets 4-7 as one field: the MTU of packet too big, the pointer of a
    // parameter problem.
    std::uint32_t rest_of_header() const { return wire_bytes::read_u32(buf_, 4); }
    std::uint16_t echo_ident() const { return wire_bytes::read_u16(buf_, 4); }
    std::uint16_t echo_seq_no() const { return wire_bytes::read_u16(buf_, 6); }
    // Everything after the 8-octet header.
    std::span<Byte> payload() const { return buf_.subspan(ICMPV6_HEADER_LEN); }

    // The pseudo-header (src, dst, protocol 58, message length) and the
    // message together sum to 0xFFFF.
    bool verify_checksum(const IpAddress& src, const IpAddress& dst) const {
        return checksum::combine({checksum::pseudo_header_sum(src, dst, IpProtocol::Icmpv6, std::uint32_t(buf_.size())),
                                  checksum::internet_checksum(std::span<const std::uint8_t>(buf_))}) == 0xFFFF;
    }

    void set_msg_type(Icmpv6Message t) const requires is_mutable { buf_[0] = std::uint8_t(t); }
    void set_msg_code(std::uint8_t c) const requires is_mutable { buf_[1] = c; }
    void set_checksum(std::uint16_t v) const requires is_mutable { wire_bytes::write_u16(buf_, 2, v); }
    void set_rest_of_header(std::uint32_t v) const requires is_mutable { wire_bytes::write_u32(buf_, 4, v); }
    // Zeroes the field and stores the complement of the pseudo-header sum
    // combined with the sum over the whole buffer.
    void fill_checksum(const IpAddress& src, const IpAddress& dst) const requires is_mutable {
        set_checksum(0);
        const std::uint16_t sum =
            checksum::combine({checksum::pseudo_header_sum(src, dst, IpProtocol::Icmpv6, std::uint32_t(buf_.size())),
                               checksum::internet_checksum(std::span<const std::uint8_t>(buf_))});
        set_checksum(std::uint16_t(~sum));
    }

private:
    static constexpr bool is_checked_type(Icmpv6Message t) {
        const auto n = std::uint8_t(t);
        return (n >= 1 && n <= 4) || (n >= 128 && n <= 130) || (n >= 133 && n <= 137) || n == 143;
    }

    explicit BasicIcmpv6Packet(std::span<Byte> b) : buf_(b) {}
    std::span<Byte> buf_;
};

using Icmpv6Packet = BasicIcmpv6Packet<const std::uint8_t>;
using Icmpv6PacketMut = BasicIcmpv6Packet<std::uint8_t>;

class Icmpv6Repr {
public:
    // The four error messages quote the offending packet: `header` takes its
    // source, destination, next header, hop limit and payload-length field
    // as they stand, `data` the octets after its 40-octet header.
    struct DstUnreachable {
        Icmpv6DstUnreachable reason = Icmpv6DstUnreachable::PortUnreachable;
        Ipv6Repr header;
        std::span<const std::uint8_t> data;
    };
    struct PktTooBig {
        std::uint32_t mtu = 0;
        Ipv6Repr header;
        std::span<const std::uint8_t> data;
    };
    struct TimeExceeded {
        Icmpv6TimeExceeded reason = Icmpv6TimeExceeded::HopLimitExceeded;
        Ipv6Repr header;
        std::span<const std::uint8_t> data;
    };
    struct ParamProblem {
        Icmpv6ParamProblem reason = Icmpv6ParamProblem::ErroneousHdrField;
        std::uint32_t pointer = 0;
        Ipv6Repr header;
        std::span<const std::uint8_t> data;
    };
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
    using Message = std::variant<DstUnreachable, PktTooBig, TimeExceeded, ParamProblem, EchoRequest, EchoReply, MldRepr>;

    Icmpv6Repr(DstUnreachable m) : msg_(m) {}
    Icmpv6Repr(PktTooBig m) : msg_(m) {}
    Icmpv6Repr(TimeExceeded m) : msg_(m) {}
    Icmpv6Repr(ParamProblem m) : msg_(m) {}
    Icmpv6Repr(EchoRequest m) : msg_(m) {}
    Icmpv6Repr(EchoReply m) : msg_(m) {}
    Icmpv6Repr(MldRepr m) : msg_(m) {}

    // Refuses, in this order: a checksum that fails over the pseudo-header of
    // `src_addr` and `dst_addr` when caps.icmpv6 verifies; a non-zero code for
    // packet too big, echo and MLD messages; the neighbour-discovery types
    // 133-137; an error message quoting fewer than 40 octets. Neither the
    // quoted version nor the quoted payload length is checked.
    static WireResult<Icmpv6Repr> parse(const IpAddress& src_addr, const IpAddress& dst_addr,
                                        const Icmpv6Packet& packet, const ChecksumCaps& caps);

    const Message& message() const { return msg_; }
    template <class M>
    const M* get() const { return std::get_if<M>(&msg_); }

    // Error messages: min(8 + 40 + data, 1240); echo: 8 + data; MLD: see
    // MldRepr::buffer_len.
    std::size_t buffer_len() const;
    std::size_t wire_len() const { return buffer_len(); }

    // Writes the message into `buffer`, sized by the caller to wire_len()
    // octets; data octets are copied as far as the buffer holds them (at most
    // 1192 for error messages). The checksum over the pseudo-header of
    // `src_addr` and `dst_addr` is filled when caps.icmpv6 fills, else left 0.
    // Caller errors (StackPanic): a buffer shorter than the message's fixed
    // part (or than the records of an MLD report), an MLD query QRV above 7
    // ("assertion failed: value < 8"), a record address that is not multicast
    // ("assertion failed: addr.is_multicast()").
    void emit(const IpAddress& src_addr, const IpAddress& dst_addr, std::span<std::uint8_t> buffer,
              const ChecksumCaps& caps) const;

    // Equal when every field and the data octets are equal.
    friend bool operator==(const Icmpv6Repr& a, const Icmpv6Repr& b);

private:
    Message msg_;
};

}  // namespace brindle

template <>
struct fmt::formatter<brindle::Icmpv6Message> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(brindle::Icmpv6Message t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(brindle::to_string(t), ctx);
    }
};

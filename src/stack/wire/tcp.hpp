// TCP (RFC 9293) with window scale and timestamps (RFC 7323) and selective
// acknowledgement (RFC 2018): the checked view TcpPacket, the option codec
// TcpOption and the segment record TcpRepr.
//
// Receive: TcpPacket::new_checked (lengths) then TcpRepr::parse (ports,
// checksum, flags, options). Send: TcpRepr::emit into a buffer of exactly
// buffer_len() octets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "stack/wire/bytes.hpp"
#include "stack/wire/checksum.hpp"
#include "stack/wire/error.hpp"
#include "stack/wire/ip_address.hpp"
#include "stack/wire/seq_number.hpp"

namespace brindle {

inline constexpr std::size_t TCP_HEADER_LEN = 20;
// The data-offset field counts at most 15 words.
inline constexpr std::size_t TCP_MAX_HEADER_LEN = 60;

namespace tcp_flags {
inline constexpr std::uint8_t FIN = 0x01;
inline constexpr std::uint8_t SYN = 0x02;
inline constexpr std::uint8_t RST = 0x04;
inline constexpr std::uint8_t PSH = 0x08;
inline constexpr std::uint8_t ACK = 0x10;
inline constexpr std::uint8_t URG = 0x20;
inline constexpr std::uint8_t ECE = 0x40;
inline constexpr std::uint8_t CWR = 0x80;
}  // namespace tcp_flags

// Byte is `const std::uint8_t` (TcpPacket) or `std::uint8_t` (TcpPacketMut).
template <class Byte>
class BasicTcpPacket {
public:
    static constexpr bool is_mutable = !std::is_const_v<Byte>;

    static BasicTcpPacket new_unchecked(std::span<Byte> buffer) { return BasicTcpPacket(buffer); }

    // Refuses fewer than 20 octets, a data offset below 5 words and a data
    // offset beyond the range.
    static WireResult<BasicTcpPacket> new_checked(std::span<Byte> buffer) {
        if (buffer.size() < TCP_HEADER_LEN) return WireError{};
        BasicTcpPacket p(buffer);
        if (p.header_len() < TCP_HEADER_LEN || p.header_len() > buffer.size()) return WireError{};
        return p;
    }

    std::span<Byte> buffer() const { return buf_; }
    std::uint16_t src_port() const { return wire_bytes::read_u16(buf_, 0); }
    std::uint16_t dst_port() const { return wire_bytes::read_u16(buf_, 2); }
    SeqNumber seq_number() const { return SeqNumber::from_u32(wire_bytes::read_u32(buf_, 4)); }
    SeqNumber ack_number() const { return SeqNumber::from_u32(wire_bytes::read_u32(buf_, 8)); }
    // Data offset in octets.
    std::size_t header_len() const { return std::size_t(buf_[12] >> 4) * 4; }
    std::uint8_t flags() const { return buf_[13]; }
    bool fin() const { return flags() & tcp_flags::FIN; }
    bool syn() const { return flags() & tcp_flags::SYN; }
    bool rst() const { return flags() & tcp_flags::RST; }
    bool psh() const { return flags() & tcp_flags::PSH; }
    bool ack() const { return flags() & tcp_flags::ACK; }
    std::uint16_t window_len() const { return wire_bytes::read_u16(buf_, 14); }
    std::uint16_t checksum() const { return wire_bytes::read_u16(buf_, 16); }
    std::uint16_t urgent_at() const { return wire_bytes::read_u16(buf_, 18); }
    // Octets 20 up to the data offset (valid after new_checked).
    std::span<Byte> options() const { return buf_.subspan(TCP_HEADER_LEN, header_len() - TCP_HEADER_LEN); }
    // Octets from the data offset to the end of the range.
    std::span<Byte> payload() const { return buf_.subspan(header_len()); }

    void set_src_port(std::uint16_t v) const requires is_mutable { wire_bytes::write_u16(buf_, 0, v); }
    void set_dst_port(std::uint16_t v) const requires is_mutable { wire_bytes::write_u16(buf_, 2, v); }
    void set_seq_number(SeqNumber v) const requires is_mutable { wire_bytes::write_u32(buf_, 4, v.to_u32()); }
    void set_ack_number(SeqNumber v) const requires is_mutable { wire_bytes::write_u32(buf_, 8, v.to_u32()); }
    // Writes the data offset of `len` octets (a multiple of 4, at most 60).
    void set_header_len(std::size_t len) const requires is_mutable { buf_[12] = std::uint8_t((len / 4) << 4); }
    void set_flags(std::uint8_t v) const requires is_mutable { buf_[13] = v; }
    void set_window_len(std::uint16_t v) const requires is_mutable { wire_bytes::write_u16(buf_, 14, v); }
    void set_checksum(std::uint16_t v) const requires is_mutable { wire_bytes::write_u16(buf_, 16, v); }
    void set_urgent_at(std::uint16_t v) const requires is_mutable { wire_bytes::write_u16(buf_, 18, v); }

private:
    explicit BasicTcpPacket(std::span<Byte> b) : buf_(b) {}
    std::span<Byte> buf_;
};

using TcpPacket = BasicTcpPacket<const std::uint8_t>;
using TcpPacketMut = BasicTcpPacket<std::uint8_t>;

// One selective-acknowledgement block: sequence numbers of its left and
// right edges as sent on the wire.
struct SackBlock {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    bool operator==(const SackBlock&) const = default;
};
using SackRanges = std::array<std::optional<SackBlock>, 3>;

struct TcpTimestamp {
    std::uint32_t tsval = 0;
    std::uint32_t tsecr = 0;
    bool operator==(const TcpTimestamp&) const = default;
};

// One TCP option, as parsed from or written to the option area.
struct TcpOption {
    enum class Kind : std::uint8_t {
        EndOfList,       // kind 0, one octet
        NoOperation,     // kind 1, one octet
        MaxSegmentSize,  // kind 2, length 4
        WindowScale,     // kind 3, length 3
        SackPermitted,   // kind 4, length 2
        SackRange,       // kind 5, length 2 + 8 per block
        TimeStamp,       // kind 8, length 10
        Unknown,         // any other kind, or kind 8 with another length
    };

    Kind kind = Kind::EndOfList;
    std::uint16_t max_seg_size = 0;  // MaxSegmentSize
    std::uint8_t window_scale = 0;   // WindowScale (as received, not clamped)
    SackRanges sack_ranges{};        // SackRange: up to three blocks, filled from the first
    TcpTimestamp timestamp{};        // TimeStamp
    std::uint8_t unknown_kind = 0;   // Unknown
    std::span<const std::uint8_t> data;  // Unknown: the octets after kind and length

    struct Parsed;
    // Reads one option from the front of `options`, returning it with the rest
    // of the range. Refuses an empty range, a lone kind octet without its
    // length, a length below 2 or beyond the range, an MSS, window scale or
    // SACK-permitted option of the wrong length, and a SACK option whose
    // length is below 10 or not 2 + 8n. A SACK option with more than three
    // blocks keeps three (debug record under brindle::wire::tcp).
    static WireResult<Parsed> parse(std::span<const std::uint8_t> options);

    // Octets the option occupies when written (EndOfList and NoOperation 1).
    std::size_t buffer_len() const;
    // Writes the option at the front of `buffer` and returns the rest.
    // EndOfList zero-fills the whole range (it counts as one octet). A range
    // shorter than buffer_len() is a caller error (StackPanic).
    std::span<std::uint8_t> emit(std::span<std::uint8_t> buffer) const;
};

struct TcpOption::Parsed {
    TcpOption option;
    std::span<const std::uint8_t> rest;
};

// The segment's control flag. ACK is not a control: it is the presence of
// ack_number.
enum class TcpControl : std::uint8_t { None, Psh, Syn, Fin, Rst };

// Sequence space a control takes: 1 for SYN and FIN.
constexpr std::size_t control_len(TcpControl c) { return c == TcpControl::Syn || c == TcpControl::Fin ? 1 : 0; }
// PSH counts as none in the state machine.
constexpr TcpControl quash_psh(TcpControl c) { return c == TcpControl::Psh ? TcpControl::None : c; }

struct TcpRepr {
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    TcpControl control = TcpControl::None;
    SeqNumber seq_number;
    // Present exactly when the ACK flag is (or is to be) set.
    std::optional<SeqNumber> ack_number;
    // The window field, unscaled.
    std::uint16_t window_len = 0;
    // Shift count, at most 14 (larger received values are clamped).
    std::optional<std::uint8_t> window_scale;
    std::optional<std::uint16_t> max_seg_size;
    bool sack_permitted = false;
    SackRanges sack_ranges{};
    std::optional<TcpTimestamp> timestamp;
    // The octets after the header: a range of the received segment, or the
    // data to send.
    std::span<const std::uint8_t> payload;

    // Refuses source or destination port 0; a wrong checksum when caps.tcp
    // verifies (pseudo-header length = the whole range); SYN with FIN or RST,
    // FIN with RST; and any malformed option. Options after EndOfList are not
    // read; a later option of a kind replaces an earlier one.
    static WireResult<TcpRepr> parse(const TcpPacket& packet, const IpAddress& src_addr, const IpAddress& dst_addr,
                                     const ChecksumCaps& caps);

    // 20 plus the options this record writes (MSS 4, window scale 3,
    // SACK-permitted 2, timestamp 10, 2 + 8 per filled SACK slot; the slots
    // count even when SACK-permitted takes their place), rounded up to a
    // multiple of 4.
    std::size_t header_len() const;
    // Header plus payload: the exact size emit() expects.
    std::size_t buffer_len() const { return header_len() + payload.size(); }
    // Sequence space the segment takes: payload plus SYN or FIN.
    std::size_t segment_len() const { return payload.size() + control_len(control); }
    // No payload and no SYN or FIN.
    bool is_empty() const { return segment_len() == 0; }

    // Writes header, options and payload into exactly buffer_len() octets
    // (else StackPanic, as is a header beyond 60 octets). The checksum covers
    // the whole buffer and is filled when caps.tcp fills.
    void emit(std::span<std::uint8_t> buffer, const IpAddress& src_addr, const IpAddress& dst_addr,
              const ChecksumCaps& caps) const;

    // "TCP src=49152 dst=443 syn seq=1000 ack=2001 win=64240 len=0 mss=1460"
    // (flag word, ack and mss only when present).
    std::string to_string() const;

    // Field-wise, payload compared by content.
    bool operator==(const TcpRepr& o) const;
};

}  // namespace brindle

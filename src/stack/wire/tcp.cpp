/*
 * Turns received TCP segments into field records and records back into octets. On receipt the
 * ports, checksum and flags are checked first, then the option area is walked, each step handing
 * the unread remainder to the option parser until it is empty or an end marker appears. On
 * sending, the computed header size fixes where payload and options go; each option writer returns
 * the space left for the next, and zeros fill what remains. The checksum comes last because it
 * covers the whole segment. Parsed payloads and unknown option data are views into the received
 * buffer, which must outlive them.
 */
#include "stack/wire/tcp.hpp"

#include <algorithm>
#include <cstring>

#include "base/logger_of.hpp"
#include "stack/panic.hpp"

namespace brindle {
namespace {

using wire_bytes::read_u16;
using wire_bytes::read_u32;
using wire_bytes::write_u16;
using wire_bytes::write_u32;

// Holds the function's address, so the logger is fetched when lg() is called, not during static
// initialisation.
constexpr auto lg = &corvanta::base::log::logger_of<"brindle::wire::tcp">;

// Counts filled slots wherever they sit. Sizing and writing both use it, so the length reserved
// for a SACK option matches the blocks written.
std::size_t filled_slots(const SackRanges& r) {
    return std::size_t(std::count_if(r.begin(), r.end(), [](const auto& s) { return s.has_value(); }));
}

// The largest window is then 65535 << 14 = 1,073,725,440, below the 2^31 span within which
// sequence numbers can be ordered.
constexpr std::uint8_t kMaxWindowScale = 14;

}  // namespace

// Each success consumes at least one octet, so a caller looping on the returned rest always
// finishes.
WireResult<TcpOption::Parsed> TcpOption::parse(std::span<const std::uint8_t> options) {
    if (options.empty()) return WireError{};
    TcpOption opt;
    const std::uint8_t kind = options[0];
    if (kind == 0) {
        opt.kind = Kind::EndOfList;
        return Parsed{opt, options.subspan(1)};
    }
    if (kind == 1) {
        opt.kind = Kind::NoOperation;
        return Parsed{opt, options.subspan(1)};
    }
    // Kinds 0 and 1 have no length octet, so they must be handled before this point; the others
    // need one.
    if (options.size() < 2) return WireError{};
    const std::size_t len = options[1];
    // The length counts the kind and length octets too. Without the lower bound, len - 2 would
    // wrap below; without the upper one, both subspans would run past the range.
    if (len < 2 || len > options.size()) return WireError{};
    // For the octets 02 04 05 B4, data is 05 B4, an MSS of 1460, and rest starts after B4.
    const auto data = options.subspan(2, len - 2);
    const auto rest = options.subspan(len);
    switch (kind) {
        case 2:
            if (len != 4) return WireError{};
            opt.kind = Kind::MaxSegmentSize;
            opt.max_seg_size = read_u16(data, 0);
            break;
        case 3:
            if (len != 3) return WireError{};
            opt.kind = Kind::WindowScale;
            opt.window_scale = data[0];
            break;
        case 4:
            if (len != 2) return WireError{};
            opt.kind = Kind::SackPermitted;
            break;
        case 5: {
            // Length 10 holds one block and 18 two; 12 is refused, as 10 octets are not whole
            // blocks.
            if (len < 10 || (len - 2) % 8 != 0) return WireError{};
            opt.kind = Kind::SackRange;
            const std::size_t blocks = (len - 2) / 8;
            if (blocks > 3) lg().debug("sACK with >3 blocks, truncating to 3");
            // The array has three slots, so a length of 34 (four blocks) fills them and drops the
            // last block. rest still skips the full option, so parsing stays aligned.
            for (std::size_t i = 0; i < std::min<std::size_t>(blocks, 3); ++i) {
                opt.sack_ranges[i] = SackBlock{read_u32(data, 8 * i), read_u32(data, 8 * i + 4)};
            }
            break;
        }
        case 8:
            if (len == 10) {
                opt.kind = Kind::TimeStamp;
                opt.timestamp = TcpTimestamp{read_u32(data, 0), read_u32(data, 4)};
                break;
            }
            // A timestamp of another length is kept as Unknown with kind 8 rather than refused, so
            // emit() can write it back unchanged.
            [[fallthrough]];
        default:
            opt.kind = Kind::Unknown;
            opt.unknown_kind = kind;
            opt.data = data;
            break;
    }
    return Parsed{opt, rest};
}

std::size_t TcpOption::buffer_len() const {
    switch (kind) {
        case Kind::EndOfList:
        case Kind::NoOperation: return 1;
        case Kind::MaxSegmentSize: return 4;
        case Kind::WindowScale: return 3;
        case Kind::SackPermitted: return 2;
        case Kind::SackRange: return 2 + 8 * filled_slots(sack_ranges);
        case Kind::TimeStamp: return 10;
        case Kind::Unknown: break;
    }
    return 2 + data.size();
}

// Returning the unused tail lets calls be chained: each option starts where the previous one
// ended.
std::span<std::uint8_t> TcpOption::emit(std::span<std::uint8_t> buffer) const {
    const std::size_t len = buffer_len();
    if (buffer.size() < len) panic("TCP option written into a range shorter than the option");
    switch (kind) {
        case Kind::EndOfList:
            // Fills to the end of the range, not just one octet, so the caller must pass the
            // option area alone; a range reaching into the payload would wipe it.
            std::fill(buffer.begin(), buffer.end(), std::uint8_t(0));
            break;
        case Kind::NoOperation:
            buffer[0] = 1;
            break;
        case Kind::MaxSegmentSize:
            buffer[0] = 2;
            buffer[1] = 4;
            write_u16(buffer, 2, max_seg_size);
            break;
        case Kind::WindowScale:
            buffer[0] = 3;
            buffer[1] = 3;
            buffer[2] = window_scale;
            break;
        case Kind::SackPermitted:
            buffer[0] = 4;
            buffer[1] = 2;
            break;
        case Kind::SackRange: {
            buffer[0] = 5;
            buffer[1] = std::uint8_t(len);
            std::size_t at = 2;
            for (const auto& s : sack_ranges) {
                // Empty slots take no space in buffer_len() either, so at ends exactly at len.
                if (!s) continue;
                write_u32(buffer, at, s->left);
                write_u32(buffer, at + 4, s->right);
                at += 8;
            }
            break;
        }
        case Kind::TimeStamp:
            buffer[0] = 8;
            buffer[1] = 10;
            write_u32(buffer, 2, timestamp.tsval);
            write_u32(buffer, 6, timestamp.tsecr);
            break;
        case Kind::Unknown:
            // The length octet includes itself and the kind, so data may hold at most 253 octets.
            if (len > 0xFF) panic("TCP option longer than its length octet holds");
            buffer[0] = unknown_kind;
            buffer[1] = std::uint8_t(len);
            std::copy(data.begin(), data.end(), buffer.begin() + 2);
            break;
    }
    return buffer.subspan(len);
}

WireResult<TcpRepr> TcpRepr::parse(const TcpPacket& packet, const IpAddress& src_addr, const IpAddress& dst_addr,
                                   const ChecksumCaps& caps) {
    if (packet.src_port() == 0 || packet.dst_port() == 0) return WireError{};
    if (verifies(caps.tcp)) {
        // TCP has no length field of its own, so the view must already end where the segment ends.
        // Trailing padding would enter both this sum and the payload.
        const auto all = packet.buffer();
        const auto sum = checksum::combine(
            {checksum::pseudo_header_sum(src_addr, dst_addr, IpProtocol::Tcp, std::uint32_t(all.size())),
             checksum::internet_checksum(all)});
        // The stored checksum is the complement of the sum of everything else, so an intact
        // segment including that field adds up to 0xFFFF.
        if (sum != 0xFFFF) return WireError{};
    }

    TcpRepr r;
    const bool syn = packet.syn(), fin = packet.fin(), rst = packet.rst();
    if ((syn && (fin || rst)) || (fin && rst)) return WireError{};
    // The control holds one value, so PSH is recorded only when none of the others is set: flags
    // 0x19 (FIN, PSH, ACK) give Fin plus an ack number.
    if (syn) {
        r.control = TcpControl::Syn;
    } else if (fin) {
        r.control = TcpControl::Fin;
    } else if (rst) {
        r.control = TcpControl::Rst;
    } else if (packet.psh()) {
        r.control = TcpControl::Psh;
    }
    if (packet.ack()) r.ack_number = packet.ack_number();

    // Relies on a data offset of at least 20 octets within the buffer, as new_checked ensures; an
    // unchecked view could give an invalid range.
    auto options = packet.options();
    while (!options.empty()) {
        auto parsed = TcpOption::parse(options);
        if (!parsed) return WireError{};
        options = parsed->rest;
        const TcpOption& o = parsed->option;
        switch (o.kind) {
            case TcpOption::Kind::EndOfList:
                // Emptying the range ends the loop, so padding after the end marker is never
                // parsed and cannot cause a refusal.
                options = {};
                break;
            case TcpOption::Kind::NoOperation:
            case TcpOption::Kind::Unknown:
                break;
            case TcpOption::Kind::MaxSegmentSize:
                r.max_seg_size = o.max_seg_size;
                break;
            case TcpOption::Kind::WindowScale:
                if (o.window_scale > kMaxWindowScale) {
                    // RFC 7323 2.3: a larger shift is treated as 14.
                    lg().debug("{}:{}:{}:{}: parsed window scaling factor >14, setting to 14", src_addr.to_string(),
                               packet.src_port(), dst_addr.to_string(), packet.dst_port());
                    r.window_scale = kMaxWindowScale;
                } else {
                    r.window_scale = o.window_scale;
                }
                break;
            case TcpOption::Kind::SackPermitted:
                r.sack_permitted = true;
                break;
            case TcpOption::Kind::SackRange:
                // Replaces all three slots; blocks from an earlier SACK option are not merged.
                r.sack_ranges = o.sack_ranges;
                break;
            case TcpOption::Kind::TimeStamp:
                r.timestamp = o.timestamp;
                break;
        }
    }

    r.src_port = packet.src_port();
    r.dst_port = packet.dst_port();
    r.seq_number = packet.seq_number();
    r.window_len = packet.window_len();
    r.payload = packet.payload();
    return r;
}

std::size_t TcpRepr::header_len() const {
    std::size_t len = TCP_HEADER_LEN;
    if (max_seg_size) len += 4;
    if (window_scale) len += 3;
    if (sack_permitted) len += 2;
    if (timestamp) len += 10;
    if (const std::size_t n = filled_slots(sack_ranges); n > 0) len += 2 + 8 * n;
    // The data offset counts 4-octet words. MSS, window scale and SACK-permitted make 20 + 4 + 3 +
    // 2 = 29, rounded up to 32.
    return (len + 3) / 4 * 4;
}

void TcpRepr::emit(std::span<std::uint8_t> buffer, const IpAddress& src_addr, const IpAddress& dst_addr,
                   const ChecksumCaps& caps) const {
    const std::size_t hl = header_len();
    // Reachable with valid fields: MSS, window scale, timestamp and three SACK blocks need 20 + 4
    // + 3 + 10 + 26 = 63, rounded to 64.
    if (hl > TCP_MAX_HEADER_LEN) panic("TCP options do not fit the 60-octet header");
    if (buffer.size() != hl + payload.size()) panic("TCP segment written into a buffer of the wrong size");

    // The payload moves first: a caller may have placed it anywhere in the buffer.
    if (!payload.empty() && payload.data() != buffer.data() + hl) {
        // Source and destination may overlap, as when the payload sits at octet 0 and moves up by
        // hl, so memcpy would not do.
        std::memmove(buffer.data() + hl, payload.data(), payload.size());
    }

    auto p = TcpPacketMut::new_unchecked(buffer);
    p.set_src_port(src_port);
    p.set_dst_port(dst_port);
    p.set_seq_number(seq_number);
    // Written even without an ACK, since the buffer may hold old octets.
    p.set_ack_number(ack_number.value_or(SeqNumber(0)));
    p.set_header_len(hl);
    std::uint8_t flags = 0;
    switch (control) {
        case TcpControl::None: break;
        case TcpControl::Psh: flags = tcp_flags::PSH; break;
        case TcpControl::Syn: flags = tcp_flags::SYN; break;
        case TcpControl::Fin: flags = tcp_flags::FIN; break;
        case TcpControl::Rst: flags = tcp_flags::RST; break;
    }
    if (ack_number) flags |= tcp_flags::ACK;
    p.set_flags(flags);
    p.set_window_len(window_len);
    // The sum below covers this field, so it must be zero by then. It stays zero when caps.tcp
    // does not fill.
    p.set_checksum(0);
    p.set_urgent_at(0);

    auto opts = buffer.subspan(TCP_HEADER_LEN, hl - TCP_HEADER_LEN);
    if (max_seg_size) {
        TcpOption o;
        o.kind = TcpOption::Kind::MaxSegmentSize;
        o.max_seg_size = *max_seg_size;
        opts = o.emit(opts);
    }
    if (window_scale) {
        TcpOption o;
        o.kind = TcpOption::Kind::WindowScale;
        o.window_scale = *window_scale;
        opts = o.emit(opts);
    }
    if (sack_permitted) {
        TcpOption o;
        o.kind = TcpOption::Kind::SackPermitted;
        // Any SACK blocks are left out here, and also without an ack number, yet header_len() has
        // reserved their space; the final zero fill covers it.
        opts = o.emit(opts);
    } else if (ack_number && filled_slots(sack_ranges) > 0) {
        TcpOption o;
        o.kind = TcpOption::Kind::SackRange;
        // Packed from the first slot whatever the gaps in the record.
        std::size_t i = 0;
        for (const auto& s : sack_ranges) {
            if (s) o.sack_ranges[i++] = s;
        }
        opts = o.emit(opts);
    }
    if (timestamp) {
        TcpOption o;
        o.kind = TcpOption::Kind::TimeStamp;
        o.timestamp = *timestamp;
        opts = o.emit(opts);
    }
    // A window scale alone leaves one octet of its 4 to fill. The guard matters because emit()
    // panics on an empty range.
    if (!opts.empty()) TcpOption{}.emit(opts);  // EndOfList fills the rest

    if (fills(caps.tcp)) {
        const auto sum = checksum::combine(
            {checksum::pseudo_header_sum(src_addr, dst_addr, IpProtocol::Tcp, std::uint32_t(buffer.size())),
             checksum::internet_checksum(buffer)});
        p.set_checksum(std::uint16_t(~sum));
    }
}

// Window scale, SACK and timestamp are not shown, so unequal records can print alike.
std::string TcpRepr::to_string() const {
    std::string s = "TCP src=" + std::to_string(src_port) + " dst=" + std::to_string(dst_port);
    switch (control) {
        case TcpControl::Syn: s += " syn"; break;
        case TcpControl::Fin: s += " fin"; break;
        case TcpControl::Rst: s += " rst"; break;
        case TcpControl::Psh: s += " psh"; break;
        case TcpControl::None: break;
    }
    s += " seq=" + seq_number.to_string();
    if (ack_number) s += " ack=" + ack_number->to_string();
    s += " win=" + std::to_string(window_len);
    s += " len=" + std::to_string(payload.size());
    if (max_seg_size) s += " mss=" + std::to_string(*max_seg_size);
    return s;
}

// SACK slots are compared by position, so records whose blocks differ only in gaps are unequal
// although emit() packs them identically. The payload needs std::ranges::equal because std::span
// has no operator==.
bool TcpRepr::operator==(const TcpRepr& o) const {
    return src_port == o.src_port && dst_port == o.dst_port && control == o.control && seq_number == o.seq_number &&
           ack_number == o.ack_number && window_len == o.window_len && window_scale == o.window_scale &&
           max_seg_size == o.max_seg_size && sack_permitted == o.sack_permitted && sack_ranges == o.sack_ranges &&
           timestamp == o.timestamp && std::ranges::equal(payload, o.payload);
}

}  // namespace brindle

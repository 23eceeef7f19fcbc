/*
 * Converts between ICMPv4 octets and message records in both directions. On receive, parse checks
 * the checksum before it looks at the type, and error messages go through parse_quote, which
 * breaks the quoted datagram into an IPv4 record and the octets behind its header. On send,
 * buffer_len gives the size the caller must allocate, and emit writes the fields and data first
 * and the checksum last. Parsed records borrow their data from the packet, so its octets must
 * outlive them.
 */
#include "stack/wire/icmpv4.hpp"

#include <algorithm>

#include "stack/panic.hpp"

namespace brindle {

namespace {

// Compares contents rather than addresses; the four-iterator form also returns false for different
// lengths, and two empty ranges are equal.
bool same_octets(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The quoted datagram of an error message: the record of its header and the
// octets after that header.
struct Quote {
    Ipv4Repr header;
    std::span<const std::uint8_t> data;
};

// Every length is checked before the octets it covers are used, so the fixed 20 octets must be
// present before header_len is read.
WireResult<Quote> parse_quote(std::span<const std::uint8_t> quoted) {
    if (quoted.size() < IPV4_HEADER_LEN) return WireError{};
    const auto ip = Ipv4Packet::new_unchecked(quoted);
    const std::size_t header_len = ip.header_len();
    if (header_len > quoted.size()) return WireError{};
    // With 28 quoted octets and a 20-octet header, total lengths 20 to 28 pass and 1500 is
    // refused.
    if (ip.total_len() < header_len || ip.total_len() > quoted.size()) return WireError{};
    if (quoted.size() - header_len < 8) return WireError{};
    Quote q;
    q.header.src_addr = ip.src_addr();
    q.header.dst_addr = ip.dst_addr();
    q.header.next_header = ip.next_header();
    q.header.hop_limit = ip.hop_limit();
    q.data = quoted.subspan(header_len);
    // Counts the octets present, not total_len less the header: 40 quoted octets with a 20-octet
    // header and a total length of 30 give 20, not 10.
    q.header.payload_len = q.data.size();
    return q;
}

template <class Echo>
void emit_echo(const Echo& m, Icmpv4Message type, const Icmpv4PacketMut& p) {
    p.set_msg_type(type);
    p.set_msg_code(0);
    // Identifier 0x1234 and sequence 5 become 0x12340005, which puts the identifier in octets 4-5
    // and the sequence in 6-7.
    p.set_rest_of_header(std::uint32_t(m.ident) << 16 | m.seq_no);
    const auto out = p.data();
    std::copy_n(m.data.begin(), std::min(m.data.size(), out.size()), out.begin());
}

// Needs at least 28 octets in the buffer, which emit checks before calling; otherwise the subspan
// past the quoted header would be out of range.
template <class Error>
void emit_error(const Error& m, Icmpv4Message type, const Icmpv4PacketMut& p, const ChecksumCaps& caps) {
    p.set_msg_type(type);
    p.set_msg_code(std::uint8_t(m.reason));
    p.set_rest_of_header(0);
    const auto out = p.data();
    m.header.emit(out, caps);
    const auto rest = out.subspan(IPV4_HEADER_LEN);
    std::copy_n(m.data.begin(), std::min(m.data.size(), rest.size()), rest.begin());
}

}  // namespace

WireResult<Icmpv4Repr> Icmpv4Repr::parse(const Icmpv4Packet& packet, const ChecksumCaps& caps) {
    if (verifies(caps.icmpv4) && !packet.verify_checksum()) return WireError{};
    switch (packet.msg_type()) {
        case Icmpv4Message::EchoRequest:
            if (packet.msg_code() != 0) return WireError{};
            return Icmpv4Repr(EchoRequest{packet.echo_ident(), packet.echo_seq_no(), packet.data()});
        case Icmpv4Message::EchoReply:
            if (packet.msg_code() != 0) return WireError{};
            return Icmpv4Repr(EchoReply{packet.echo_ident(), packet.echo_seq_no(), packet.data()});
        case Icmpv4Message::DstUnreachable: {
            auto q = parse_quote(packet.data());
            if (!q) return WireError{};
            // The cast keeps unlisted codes too, so unlike an echo message no code is refused
            // here.
            return Icmpv4Repr(DstUnreachable{Icmpv4DstUnreachable(packet.msg_code()), q->header, q->data});
        }
        case Icmpv4Message::TimeExceeded: {
            auto q = parse_quote(packet.data());
            if (!q) return WireError{};
            return Icmpv4Repr(TimeExceeded{Icmpv4TimeExceeded(packet.msg_code()), q->header, q->data});
        }
        default:
            return WireError{};
    }
}

std::size_t Icmpv4Repr::buffer_len() const {
    return std::visit(
        [](const auto& m) -> std::size_t {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, EchoRequest> || std::is_same_v<M, EchoReply>) {
                return ICMPV4_HEADER_LEN + m.data.size();
            } else {
                // Counts a plain 20-octet header even if the parsed quote had options: a 24-octet
                // quoted header with 8 data octets yields 36, not 40.
                return ICMPV4_HEADER_LEN + IPV4_HEADER_LEN + m.data.size();
            }
        },
        msg_);
}

void Icmpv4Repr::emit(std::span<std::uint8_t> buffer, const ChecksumCaps& caps) const {
    const bool is_error = std::holds_alternative<DstUnreachable>(msg_) || std::holds_alternative<TimeExceeded>(msg_);
    if (buffer.size() < ICMPV4_HEADER_LEN + (is_error ? IPV4_HEADER_LEN : 0)) {
        panic("ICMPv4 message written into a buffer shorter than its fixed part");
    }
    const auto p = Icmpv4PacketMut::new_unchecked(buffer);
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, EchoRequest>) {
                emit_echo(m, Icmpv4Message::EchoRequest, p);
            } else if constexpr (std::is_same_v<M, EchoReply>) {
                emit_echo(m, Icmpv4Message::EchoReply, p);
            } else if constexpr (std::is_same_v<M, DstUnreachable>) {
                emit_error(m, Icmpv4Message::DstUnreachable, p, caps);
            } else {
                emit_error(m, Icmpv4Message::TimeExceeded, p, caps);
            }
        },
        msg_);
    // Must come after the visit, because the sum covers every octet of the buffer, including the
    // quoted header and data.
    if (fills(caps.icmpv4)) {
        p.fill_checksum();
    } else {
        p.set_checksum(0);
    }
}

bool operator==(const Icmpv4Repr& a, const Icmpv4Repr& b) {
    // Equal indexes guarantee that std::get<M> on b below finds the same alternative and cannot
    // throw.
    if (a.msg_.index() != b.msg_.index()) return false;
    return std::visit(
        [&](const auto& x) {
            using M = std::decay_t<decltype(x)>;
            const M& y = std::get<M>(b.msg_);
            if constexpr (std::is_same_v<M, Icmpv4Repr::EchoRequest> || std::is_same_v<M, Icmpv4Repr::EchoReply>) {
                return x.ident == y.ident && x.seq_no == y.seq_no && same_octets(x.data, y.data);
            } else {
                return x.reason == y.reason && x.header == y.header && same_octets(x.data, y.data);
            }
        },
        a.msg_);
}

}  // namespace brindle

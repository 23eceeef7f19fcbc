/*
 * Converts ICMPv6 messages between wire octets and records, and names message types and their
 * header lengths. Receive and send both take the IP source and destination, because the checksum
 * also covers a pseudo-header built from them. Error messages share one path that reads or writes
 * a quoted IPv6 header, echo messages share another, and listener messages are handed to mld_wire.
 * Compile-time traits pick the path for each record type, and emit leaves the checksum until
 * everything else is written. Echo and error records borrow their data from the parsed packet, so
 * its octets must outlive them.
 */
#include "stack/wire/icmpv6.hpp"

#include <algorithm>
#include <ostream>

#include "stack/panic.hpp"

namespace brindle {

namespace {

// Octets of quoted data an error message carries at most.
constexpr std::size_t kMaxErrorData = ICMPV6_MAX_ERROR_LEN - ICMPV6_HEADER_LEN - IPV6_HEADER_LEN;

// Equality is by content, so records parsed from two different buffers can match; ranges of
// different lengths never do.
bool same_octets(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

struct Quote {
    Ipv6Repr header;
    std::span<const std::uint8_t> data;
};

// The IPv6 header has a fixed size, so one length check covers all the field reads. Extension
// headers are not skipped: they stay at the front of data, and next_header names the first of
// them.
WireResult<Quote> parse_quote(std::span<const std::uint8_t> quoted) {
    if (quoted.size() < IPV6_HEADER_LEN) return WireError{};
    const auto ip = Ipv6Packet::new_unchecked(quoted);
    Quote q;
    q.header.src_addr = ip.src_addr();
    q.header.dst_addr = ip.dst_addr();
    q.header.next_header = ip.next_header();
    q.header.hop_limit = ip.hop_limit();
    // Taken from the quoted field, so it may be larger than data: a quote cut to 1192 octets can
    // still report a payload of 1460.
    q.header.payload_len = ip.payload_len();
    q.data = quoted.subspan(IPV6_HEADER_LEN);
    return q;
}

// Selects the branches in buffer_len and emit. A record type that matches neither this trait nor
// is_echo is treated there as an MldRepr, so a new error message has to be added here.
template <class M>
constexpr bool is_error_message =
    std::is_same_v<M, Icmpv6Repr::DstUnreachable> || std::is_same_v<M, Icmpv6Repr::PktTooBig> ||
    std::is_same_v<M, Icmpv6Repr::TimeExceeded> || std::is_same_v<M, Icmpv6Repr::ParamProblem>;

template <class M>
constexpr bool is_echo = std::is_same_v<M, Icmpv6Repr::EchoRequest> || std::is_same_v<M, Icmpv6Repr::EchoReply>;

}  // namespace

std::string to_string(Icmpv6Message type) {
    switch (type) {
        case Icmpv6Message::DstUnreachable: return "destination unreachable";
        case Icmpv6Message::PktTooBig: return "packet too big";
        case Icmpv6Message::TimeExceeded: return "time exceeded";
        case Icmpv6Message::ParamProblem: return "parameter problem";
        case Icmpv6Message::EchoRequest: return "echo request";
        case Icmpv6Message::EchoReply: return "echo reply";
        case Icmpv6Message::MldQuery: return "multicast listener query";
        case Icmpv6Message::RouterSolicit: return "router solicitation";
        case Icmpv6Message::RouterAdvert: return "router advertisement";
        case Icmpv6Message::NeighborSolicit: return "neighbor solicitation";
        case Icmpv6Message::NeighborAdvert: return "neighbor advert";
        case Icmpv6Message::Redirect: return "redirect";
        case Icmpv6Message::MldReport: return "multicast listener report";
        case Icmpv6Message::RplControl: return "RPL control message";
    }
    // Reached only by values without an enumerator, since the switch has no default; type 200
    // becomes "200".
    return std::to_string(unsigned(type));
}

// A scoped enum has no stream output of its own; going through to_string gives the same text as
// the fmt formatter.
std::ostream& operator<<(std::ostream& os, Icmpv6Message type) { return os << to_string(type); }

// Icmpv6Packet::new_checked uses this as a minimum size, so raising or lowering a value changes
// which messages are accepted: a neighbor solicitation of 20 octets is refused because 24 are
// required.
std::size_t icmpv6_header_len(Icmpv6Message type) {
    switch (type) {
        case Icmpv6Message::DstUnreachable:
        case Icmpv6Message::PktTooBig:
        case Icmpv6Message::TimeExceeded:
        case Icmpv6Message::ParamProblem:
        case Icmpv6Message::EchoRequest:
        case Icmpv6Message::EchoReply:
        case Icmpv6Message::RouterSolicit:
        case Icmpv6Message::MldReport:
            return 8;
        case Icmpv6Message::MldQuery: return 28;
        case Icmpv6Message::RouterAdvert: return 16;
        case Icmpv6Message::NeighborSolicit:
        case Icmpv6Message::NeighborAdvert:
            return 24;
        case Icmpv6Message::Redirect: return 40;
        case Icmpv6Message::RplControl: return 4;
    }
    // Below the 8-octet header that the rest of the code assumes, which is why new_checked also
    // tests for 8 separately.
    return 4;
}

// The two addresses serve only the checksum and are not stored in the record. When verification is
// on they must be of the same family, or pseudo_header_sum panics.
WireResult<Icmpv6Repr> Icmpv6Repr::parse(const IpAddress& src_addr, const IpAddress& dst_addr,
                                         const Icmpv6Packet& packet, const ChecksumCaps& caps) {
    if (verifies(caps.icmpv6) && !packet.verify_checksum(src_addr, dst_addr)) return WireError{};
    const std::uint8_t code = packet.msg_code();
    switch (packet.msg_type()) {
        case Icmpv6Message::DstUnreachable: {
            auto q = parse_quote(packet.payload());
            if (!q) return WireError{};
            // Unlisted codes survive the cast and are written back unchanged by emit.
            return Icmpv6Repr(DstUnreachable{Icmpv6DstUnreachable(code), q->header, q->data});
        }
        case Icmpv6Message::PktTooBig: {
            if (code != 0) return WireError{};
            auto q = parse_quote(packet.payload());
            if (!q) return WireError{};
            // Octets 4-7 hold the MTU here and the pointer in a parameter problem; the other two
            // error messages drop them, and emit writes zero in their place.
            return Icmpv6Repr(PktTooBig{packet.rest_of_header(), q->header, q->data});
        }
        case Icmpv6Message::TimeExceeded: {
            auto q = parse_quote(packet.payload());
            if (!q) return WireError{};
            return Icmpv6Repr(TimeExceeded{Icmpv6TimeExceeded(code), q->header, q->data});
        }
        case Icmpv6Message::ParamProblem: {
            auto q = parse_quote(packet.payload());
            if (!q) return WireError{};
            return Icmpv6Repr(ParamProblem{Icmpv6ParamProblem(code), packet.rest_of_header(), q->header, q->data});
        }
        case Icmpv6Message::EchoRequest:
            if (code != 0) return WireError{};
            return Icmpv6Repr(EchoRequest{packet.echo_ident(), packet.echo_seq_no(), packet.payload()});
        case Icmpv6Message::EchoReply:
            if (code != 0) return WireError{};
            return Icmpv6Repr(EchoReply{packet.echo_ident(), packet.echo_seq_no(), packet.payload()});
        case Icmpv6Message::MldQuery:
        case Icmpv6Message::MldReport: {
            if (code != 0) return WireError{};
            // The MLD parser receives the whole message from the type octet on, not payload(), and
            // the flag tells it whether to read a query or a report.
            auto mld = mld_wire::parse(packet.msg_type() == Icmpv6Message::MldQuery, packet.buffer());
            if (!mld) return WireError{};
            return Icmpv6Repr(*mld);
        }
        // Also catches RPL and unlisted types, which can get here through a view made with
        // new_unchecked.
        default:
            // Neighbour discovery (133-137) is recognised but never handled.
            return WireError{};
    }
}

std::size_t Icmpv6Repr::buffer_len() const {
    return std::visit(
        [](const auto& m) -> std::size_t {
            using M = std::decay_t<decltype(m)>;
            if constexpr (is_error_message<M>) {
                // With 100 data octets the result is 148; with 1452 the sum of 1500 is cut to
                // 1240, and emit drops the data beyond that.
                return std::min(ICMPV6_HEADER_LEN + IPV6_HEADER_LEN + m.data.size(), ICMPV6_MAX_ERROR_LEN);
            } else if constexpr (is_echo<M>) {
                return ICMPV6_HEADER_LEN + m.data.size();
            } else {
                return m.buffer_len();
            }
        },
        msg_);
}

void Icmpv6Repr::emit(const IpAddress& src_addr, const IpAddress& dst_addr, std::span<std::uint8_t> buffer,
                      const ChecksumCaps& caps) const {
    // Type, code, checksum and octets 4-7 are written without further checks, so this has to come
    // before the first setter.
    if (buffer.size() < ICMPV6_HEADER_LEN) panic("ICMPv6 message written into a buffer shorter than 8 octets");
    const auto p = Icmpv6PacketMut::new_unchecked(buffer);
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (is_error_message<M>) {
                // Guards the subspan past the quoted header below, which would be out of range
                // with fewer than 48 octets.
                if (buffer.size() < ICMPV6_HEADER_LEN + IPV6_HEADER_LEN) {
                    panic("ICMPv6 error message written into a buffer shorter than 48 octets");
                }
                if constexpr (std::is_same_v<M, DstUnreachable>) {
                    p.set_msg_type(Icmpv6Message::DstUnreachable);
                    p.set_msg_code(std::uint8_t(m.reason));
                    p.set_rest_of_header(0);
                } else if constexpr (std::is_same_v<M, PktTooBig>) {
                    p.set_msg_type(Icmpv6Message::PktTooBig);
                    p.set_msg_code(0);
                    p.set_rest_of_header(m.mtu);
                } else if constexpr (std::is_same_v<M, TimeExceeded>) {
                    p.set_msg_type(Icmpv6Message::TimeExceeded);
                    p.set_msg_code(std::uint8_t(m.reason));
                    p.set_rest_of_header(0);
                } else {
                    p.set_msg_type(Icmpv6Message::ParamProblem);
                    p.set_msg_code(std::uint8_t(m.reason));
                    p.set_rest_of_header(m.pointer);
                }
                const auto out = p.payload();
                m.header.emit(out);
                const auto rest = out.subspan(IPV6_HEADER_LEN);
                // In a 1240-octet buffer rest holds 1192 octets, equal to kMaxErrorData. In a
                // larger buffer the cap still applies and the octets after the data are left as
                // they were, though the checksum would count them.
                std::copy_n(m.data.begin(), std::min({m.data.size(), rest.size(), kMaxErrorData}), rest.begin());
            } else if constexpr (is_echo<M>) {
                p.set_msg_type(std::is_same_v<M, EchoRequest> ? Icmpv6Message::EchoRequest : Icmpv6Message::EchoReply);
                p.set_msg_code(0);
                p.set_rest_of_header(std::uint32_t(m.ident) << 16 | m.seq_no);
                const auto out = p.payload();
                std::copy_n(m.data.begin(), std::min(m.data.size(), out.size()), out.begin());
            } else {
                // The record's active alternative decides the type: get returns null unless it is
                // a query. This branch sets only the type and code itself and passes the full
                // buffer on for the rest.
                p.set_msg_type(m.template get<MldRepr::Query>() ? Icmpv6Message::MldQuery : Icmpv6Message::MldReport);
                p.set_msg_code(0);
                mld_wire::emit(m, buffer);
            }
        },
        msg_);
    // Runs last because the sum covers the finished message. The buffer size also goes into the
    // pseudo-header as the message length, so a buffer longer than wire_len() gives a checksum for
    // a longer message.
    if (fills(caps.icmpv6)) {
        p.fill_checksum(src_addr, dst_addr);
    } else {
        p.set_checksum(0);
    }
}

bool operator==(const Icmpv6Repr& a, const Icmpv6Repr& b) {
    // Different kinds are unequal even if their fields agree, such as an echo request and a reply
    // with the same data; past this test std::get<M> on b cannot throw.
    if (a.msg_.index() != b.msg_.index()) return false;
    return std::visit(
        [&](const auto& x) {
            using M = std::decay_t<decltype(x)>;
            const M& y = std::get<M>(b.msg_);
            if constexpr (std::is_same_v<M, MldRepr>) {
                return x == y;
            } else if constexpr (is_echo<M>) {
                return x.ident == y.ident && x.seq_no == y.seq_no && same_octets(x.data, y.data);
            } else {
                // Only the four error messages get here. They share the header and data
                // comparison, then each adds its own fields: packet too big has an MTU in place of
                // a reason, and a parameter problem has a pointer besides its reason.
                bool same = x.header == y.header && same_octets(x.data, y.data);
                if constexpr (std::is_same_v<M, Icmpv6Repr::PktTooBig>) {
                    same = same && x.mtu == y.mtu;
                } else {
                    same = same && x.reason == y.reason;
                }
                if constexpr (std::is_same_v<M, Icmpv6Repr::ParamProblem>) same = same && x.pointer == y.pointer;
                return same;
            }
        },
        a.msg_);
}

}  // namespace brindle

/*
 * Reads and writes IPv6 extension headers and the options inside a hop-by-hop header. On receive,
 * the header's length byte bounds the data, parse_front takes one option at a time off its front,
 * and the hop-by-hop record collects them. Parsed data stays a view into the packet's octets, so
 * that buffer must outlive the records. On send, each emit expects a range sized by the matching
 * buffer_len, except the extension header's, which needs just two octets.
 */
#include "stack/wire/ipv6_ext.hpp"

#include <algorithm>

#include "base/logger_of.hpp"
#include "stack/panic.hpp"
#include "stack/wire/bytes.hpp"

namespace brindle {

// Holds a function's address; the logger itself is fetched when lg() is called.
constexpr auto lg = &corvanta::base::log::logger_of<"brindle::wire::ipv6hbh">;

WireResult<Ipv6ExtHeader> Ipv6ExtHeader::new_checked(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < 8) return WireError{};
    Ipv6ExtHeader h(buffer);
    // The length byte leaves out the first 8 octets: 0 means 8 in all, 1 means 16. The size test
    // above makes that byte readable.
    if (buffer.size() < h.total_len()) return WireError{};
    return h;
}

WireResult<Ipv6ExtHeaderRepr> Ipv6ExtHeaderRepr::parse(const Ipv6ExtHeader& header) {
    return Ipv6ExtHeaderRepr{header.next_header(), header.header_len(), header.data()};
}

// The data is not written here; the options go in separately from octet 2, and length must already
// match their size.
void Ipv6ExtHeaderRepr::emit(std::span<std::uint8_t> buffer) const {
    if (buffer.size() < 2) panic("extension header written into a buffer shorter than 2 octets");
    buffer[0] = to_number(next_header);
    buffer[1] = length;
}

std::string debug_string(RouterAlert v) {
    switch (v) {
        case RouterAlert::MulticastListenerDiscovery: return "MulticastListenerDiscovery";
        case RouterAlert::Rsvp: return "Rsvp";
        case RouterAlert::ActiveNetworks: return "ActiveNetworks";
    }
    return "Unknown(" + std::to_string(unsigned(v)) + ")";
}

WireResult<Ipv6OptionRepr::Parsed> Ipv6OptionRepr::parse_front(std::span<const std::uint8_t> options) {
    if (options.empty()) return WireError{};
    const std::uint8_t type = options[0];
    // Pad1 is a single octet with no length, so it has to be handled before octet 1 is read as
    // one.
    if (type == std::uint8_t(Ipv6OptionType::Pad1)) return Parsed{pad1(), options.subspan(1)};
    if (options.size() < 2) return WireError{};
    const std::uint8_t len = options[1];
    // The length byte leaves out the type and length octets. For 05 02 00 01 it is 2, so 4 octets
    // are needed, the data is 00 01 and the value is Rsvp.
    if (options.size() < std::size_t(len) + 2) return WireError{};
    const auto data = options.subspan(2, len);
    const auto rest = options.subspan(std::size_t(len) + 2);
    switch (type) {
        case std::uint8_t(Ipv6OptionType::PadN):
            return Parsed{padn(len), rest};
        case std::uint8_t(Ipv6OptionType::RouterAlert):
            if (len != 2) return WireError{};
            return Parsed{router_alert_of(RouterAlert(wire_bytes::read_u16(data, 0))), rest};
        default:
            // RPL (0x63) included: recognised by number only.
            return Parsed{unknown(type, len, data), rest};
    }
}

std::size_t Ipv6OptionRepr::buffer_len() const {
    switch (kind) {
        case Kind::Pad1: return 1;
        case Kind::RouterAlert: return 4;
        case Kind::PadN:
        case Kind::Unknown: break;
    }
    return std::size_t(length) + 2;
}

void Ipv6OptionRepr::emit(std::span<std::uint8_t> buffer) const {
    // The exact size matters: PadN zeroes up to the end of the range, so a longer one would have
    // octets beyond the option cleared.
    if (buffer.size() != buffer_len()) panic("IPv6 option written into a range of the wrong length");
    switch (kind) {
        case Kind::Pad1:
            buffer[0] = 0;
            return;
        case Kind::PadN:
            buffer[0] = 1;
            buffer[1] = length;
            std::fill(buffer.begin() + 2, buffer.end(), std::uint8_t(0));
            return;
        case Kind::RouterAlert:
            buffer[0] = 5;
            buffer[1] = 2;
            wire_bytes::write_u16(buffer, 2, std::uint16_t(router_alert));
            return;
        case Kind::Unknown:
            // length and data are separate fields that can disagree; without this test the copy
            // below could read past the data.
            if (data.size() < length) panic("IPv6 option data shorter than its length");
            buffer[0] = type;
            buffer[1] = length;
            std::copy_n(data.begin(), length, buffer.begin() + 2);
            return;
    }
}

std::string Ipv6OptionRepr::to_string() const {
    std::string s = "IPv6 Option ";
    switch (kind) {
        case Kind::Pad1: return s + "Pad1 ";
        case Kind::PadN: return s + "PadN length=" + std::to_string(length) + " ";
        case Kind::RouterAlert: return s + "RouterAlert value=" + debug_string(router_alert);
        case Kind::Unknown: break;
    }
    s += type == std::uint8_t(Ipv6OptionType::Rpl) ? std::string("RPL") : std::to_string(type);
    return s + " length=" + std::to_string(length) + " ";
}

// Compares just the fields the kind uses, so leftovers in the others don't matter. Unknown data is
// compared by content, not by where the spans point.
bool Ipv6OptionRepr::operator==(const Ipv6OptionRepr& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::Pad1: return true;
        case Kind::PadN: return length == o.length;
        case Kind::RouterAlert: return router_alert == o.router_alert;
        case Kind::Unknown: break;
    }
    return type == o.type && length == o.length && std::ranges::equal(data, o.data);
}

WireResult<Ipv6HopByHopRepr> Ipv6HopByHopRepr::parse(const Ipv6HopByHopHeader& header) {
    Ipv6HopByHopRepr r;
    auto rest = header.options();
    while (!rest.empty()) {
        // Parsed before the count is tested, so a malformed fifth option still refuses the header,
        // while a sixth is never read. Padding takes up a slot like any other option.
        auto parsed = Ipv6OptionRepr::parse_front(rest);
        if (!parsed) return WireError{};
        rest = parsed->rest;
        if (r.count == max_options) {
            // The record has room for four; a header carrying more is still
            // accepted with the first four, the rest is not examined.
            lg().trace("error when parsing hop-by-hop options: {}", parsed->option.to_string());
            break;
        }
        r.options[r.count++] = parsed->option;
    }
    return r;
}

std::size_t Ipv6HopByHopRepr::buffer_len() const {
    std::size_t n = 0;
    for (const auto& o : kept()) n += o.buffer_len();
    return n;
}

void Ipv6HopByHopRepr::emit(std::span<std::uint8_t> buffer) const {
    if (buffer.size() != buffer_len()) panic("hop-by-hop options written into a range of the wrong length");
    // Each option gets a range of its own length, as its emit demands, and the remainder moves on
    // to the next; the total checked above makes the last one end exactly at the buffer's end.
    for (const auto& o : kept()) {
        o.emit(buffer.first(o.buffer_len()));
        buffer = buffer.subspan(o.buffer_len());
    }
}

Ipv6OptionFailure ipv6_option_failure(const Ipv6OptionRepr& option) {
    if (option.kind != Ipv6OptionRepr::Kind::Unknown) return Ipv6OptionFailure::Skip;
    // The mask leaves four possible values, so default is 0xC0. Type 0x63 gives 0x40 and is
    // discarded; type 30 (0x1E) gives 0 and is skipped.
    switch (option.type & 0xC0) {
        case 0x00: return Ipv6OptionFailure::Skip;
        case 0x40: return Ipv6OptionFailure::Discard;
        case 0x80: return Ipv6OptionFailure::DiscardSendParamProblem;
        default: return Ipv6OptionFailure::DiscardSendParamProblemUnlessMulticast;
    }
}

}  // namespace brindle

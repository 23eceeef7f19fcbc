// IPv6 extension headers and hop-by-hop options (RFC 8200 4.2-4.3).
//
// Receive: Ipv6ExtHeader::new_checked -> Ipv6ExtHeaderRepr::parse ->
// Ipv6HopByHopHeader::new_checked(repr.data) -> Ipv6HopByHopRepr::parse.
// The interface then asks ipv6_option_failure() what to do with each
// option it does not understand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "stack/wire/error.hpp"
#include "stack/wire/ip_protocol.hpp"

namespace brindle {

// One extension header: next header, length in 8-octet units not counting
// the first, and data up to the header's end.
class Ipv6ExtHeader {
public:
    // Refuses fewer than 8 octets and fewer than (length byte + 1) x 8 octets.
    static WireResult<Ipv6ExtHeader> new_checked(std::span<const std::uint8_t> buffer);

    IpProtocol next_header() const { return IpProtocol(buf_[0]); }
    std::uint8_t header_len() const { return buf_[1]; }
    // Octets of the whole header: (length byte + 1) x 8.
    std::size_t total_len() const { return (std::size_t(buf_[1]) + 1) * 8; }
    // Octets 2 up to the header's end.
    std::span<const std::uint8_t> data() const { return buf_.subspan(2, total_len() - 2); }
    // What follows the header in the range.
    std::span<const std::uint8_t> payload() const { return buf_.subspan(total_len()); }

private:
    explicit Ipv6ExtHeader(std::span<const std::uint8_t> b) : buf_(b) {}
    std::span<const std::uint8_t> buf_;
};

struct Ipv6ExtHeaderRepr {
    IpProtocol next_header = IpProtocol::Ipv6NoNxt;
    // The raw length byte.
    std::uint8_t length = 0;
    std::span<const std::uint8_t> data;

    static WireResult<Ipv6ExtHeaderRepr> parse(const Ipv6ExtHeader& header);
    // The two octets before the data.
    static constexpr std::size_t header_len() { return 2; }
    // Writes next header and length into the first two octets.
    void emit(std::span<std::uint8_t> buffer) const;
};

// Option type numbers; any other value is an unknown type.
enum class Ipv6OptionType : std::uint8_t { Pad1 = 0, PadN = 1, RouterAlert = 5, Rpl = 0x63 };

// Router alert values (RFC 2711); any other value is kept as its number.
enum class RouterAlert : std::uint16_t { MulticastListenerDiscovery = 0, Rsvp = 1, ActiveNetworks = 2 };
std::string debug_string(RouterAlert v);

struct Ipv6OptionRepr {
    enum class Kind : std::uint8_t { Pad1, PadN, RouterAlert, Unknown };

    Kind kind = Kind::Pad1;
    // PadN: the length byte. Unknown: the length byte.
    std::uint8_t length = 0;
    // RouterAlert: the value.
    RouterAlert router_alert = RouterAlert::MulticastListenerDiscovery;
    // Unknown: the type number (0x63 for RPL, which is kept uninterpreted).
    std::uint8_t type = 0;
    // Unknown: the option data (length octets).
    std::span<const std::uint8_t> data;

    static Ipv6OptionRepr pad1() { return {}; }
    static Ipv6OptionRepr padn(std::uint8_t len) { return {Kind::PadN, len, {}, 1, {}}; }
    static Ipv6OptionRepr router_alert_of(RouterAlert v) { return {Kind::RouterAlert, 2, v, 5, {}}; }
    static Ipv6OptionRepr unknown(std::uint8_t type, std::uint8_t length, std::span<const std::uint8_t> data) {
        return {Kind::Unknown, length, {}, type, data};
    }

    struct Parsed;
    // One option from the front of `options`, with the rest of the range.
    // Refuses a lone type octet without its length, an option running past the
    // range, and a router alert whose length is not 2.
    static WireResult<Parsed> parse_front(std::span<const std::uint8_t> options);

    // Pad1 1, RouterAlert 4, all others length + 2.
    std::size_t buffer_len() const;
    // Writes into a range of exactly buffer_len() octets (else StackPanic).
    void emit(std::span<std::uint8_t> buffer) const;

    // "IPv6 Option Pad1 ", "IPv6 Option PadN length=4 ", "IPv6 Option RouterAlert
    // value=Rsvp", "IPv6 Option 30 length=2 ", "IPv6 Option RPL length=4 ".
    std::string to_string() const;

    bool operator==(const Ipv6OptionRepr& o) const;
};

struct Ipv6OptionRepr::Parsed {
    Ipv6OptionRepr option;
    std::span<const std::uint8_t> rest;
};

// The data of a hop-by-hop header: a sequence of options.
class Ipv6HopByHopHeader {
public:
    // Any range is a valid option area; the walk in the parser checks each option.
    static WireResult<Ipv6HopByHopHeader> new_checked(std::span<const std::uint8_t> data) {
        return Ipv6HopByHopHeader(data);
    }
    std::span<const std::uint8_t> options() const { return data_; }

private:
    explicit Ipv6HopByHopHeader(std::span<const std::uint8_t> d) : data_(d) {}
    std::span<const std::uint8_t> data_;
};

struct Ipv6HopByHopRepr {
    static constexpr std::size_t max_options = 4;

    std::array<Ipv6OptionRepr, max_options> options{};
    std::size_t count = 0;

    std::span<const Ipv6OptionRepr> kept() const { return std::span(options).first(count); }

    // Walks the options until the data is used up. The first four are kept;
    // reading a well-formed fifth ends the walk with a trace record
    // (brindle::wire::ipv6hbh) and succeeds. Any malformed option before that
    // refuses the whole header.
    static WireResult<Ipv6HopByHopRepr> parse(const Ipv6HopByHopHeader& header);

    std::size_t buffer_len() const;
    // Writes each kept option in order into exactly buffer_len() octets.
    void emit(std::span<std::uint8_t> buffer) const;
};

// What a receiver does with an option it does not understand.
enum class Ipv6OptionFailure : std::uint8_t {
    Skip,
    Discard,
    DiscardSendParamProblem,
    DiscardSendParamProblemUnlessMulticast,
};

// Pad1, PadN and router alert are understood (Skip); otherwise the two high
// bits of the type decide (0x00 skip, 0x40 discard, 0x80 discard and answer,
// 0xC0 discard and answer unless the destination is multicast).
Ipv6OptionFailure ipv6_option_failure(const Ipv6OptionRepr& option);

}  // namespace brindle

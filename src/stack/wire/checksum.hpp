// The Internet checksum (RFC 1071) and the per-protocol checksum settings.
//
// Sums are folded 16-bit ones' complement values as a big-endian reader sees
// them. A received header is valid when combine(pseudo-header, data) with the
// received checksum field in place is 0xFFFF; a sender zeroes the field, sums,
// and stores the complement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "stack/wire/ip_address.hpp"
#include "stack/wire/ip_protocol.hpp"

namespace brindle {

// What the stack does with one protocol's checksum. Verify on receive for
// the first two, fill on send for VerifyAndFill and FillOnly.
enum class ChecksumMode : std::uint8_t {
    VerifyAndFill = 0,
    VerifyOnly = 1,
    FillOnly = 2,
    Ignore = 3,
};

constexpr bool verifies(ChecksumMode m) { return std::uint8_t(m) < 2; }
constexpr bool fills(ChecksumMode m) { return (std::uint8_t(m) & 1) == 0; }

// One mode per checksummed header. The interface uses the default (all
// VerifyAndFill); ignored() serves re-parsing of packets the stack wrote itself.
struct ChecksumCaps {
    ChecksumMode ipv4 = ChecksumMode::VerifyAndFill;
    ChecksumMode udp = ChecksumMode::VerifyAndFill;
    ChecksumMode tcp = ChecksumMode::VerifyAndFill;
    ChecksumMode icmpv4 = ChecksumMode::VerifyAndFill;
    ChecksumMode icmpv6 = ChecksumMode::VerifyAndFill;

    static constexpr ChecksumCaps ignored() {
        return {ChecksumMode::Ignore, ChecksumMode::Ignore, ChecksumMode::Ignore, ChecksumMode::Ignore,
                ChecksumMode::Ignore};
    }
    bool operator==(const ChecksumCaps&) const = default;
};

namespace checksum {

// Folded sum of `data` as big-endian 16-bit words; an odd last octet is the
// high octet of a word whose low octet is 0.
std::uint16_t internet_checksum(std::span<const std::uint8_t> data);

// Folded sum of the TCP/UDP/ICMPv6 pseudo-header: both addresses, the
// protocol number and `length` (the upper-layer length, taken modulo 65536).
// Addresses of different families are a caller error (StackPanic).
std::uint16_t pseudo_header_sum(const IpAddress& src, const IpAddress& dst, IpProtocol protocol,
                                std::uint32_t length);

// Adds partial sums with end-around carry.
constexpr std::uint16_t combine(std::initializer_list<std::uint16_t> sums) {
    std::uint32_t acc = 0;
    for (std::uint16_t s : sums) acc += s;
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return std::uint16_t(acc);
}

}  // namespace checksum
}  // namespace brindle

// IpRepr: the header record of either family, what the interface and the
// sockets pass around with every packet. Also the two peeks the stack adapter
// uses to sort raw packets before checking them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "stack/wire/checksum.hpp"
#include "stack/wire/error.hpp"
#include "stack/wire/ip_address.hpp"
#include "stack/wire/ip_protocol.hpp"
#include "stack/wire/ipv4.hpp"
#include "stack/wire/ipv6.hpp"

namespace brindle {

// The version nibble of a raw packet: 4 or 6, anything else (or an empty
// range) is refused.
WireResult<IpVersion> ip_version_of(std::span<const std::uint8_t> packet);

// The protocol / next-header octet of a raw packet (octet 9 of IPv4, 6 of
// IPv6), without any other check. Refused when the version is unknown or the
// range is too short to hold the octet (10 resp. 7 octets).
WireResult<IpProtocol> peek_next_header(std::span<const std::uint8_t> packet);

class IpRepr {
public:
    // An empty IPv4 record (0.0.0.0 to 0.0.0.0), to be assigned.
    IpRepr() : v_(Ipv4Repr{}) {}
    IpRepr(const Ipv4Repr& r) : v_(r) {}
    IpRepr(const Ipv6Repr& r) : v_(r) {}

    // Both addresses must be of one family (else StackPanic
    // "IP version mismatch: src=Ipv4(...) dst=Ipv6(...)").
    static IpRepr make(const IpAddress& src, const IpAddress& dst, IpProtocol next_header, std::size_t payload_len,
                       std::uint8_t hop_limit);

    IpVersion version() const { return is_v4() ? IpVersion::Ipv4 : IpVersion::Ipv6; }
    bool is_v4() const { return v_.index() == 0; }
    bool is_v6() const { return v_.index() == 1; }
    const Ipv4Repr& v4() const { return std::get<0>(v_); }
    const Ipv6Repr& v6() const { return std::get<1>(v_); }

    IpAddress src_addr() const;
    IpAddress dst_addr() const;
    IpProtocol next_header() const;
    std::size_t payload_len() const;
    void set_payload_len(std::size_t len);
    std::uint8_t hop_limit() const;
    // 20 or 40.
    std::size_t header_len() const;
    // Header plus payload: the size of the buffer a sender allocates.
    std::size_t wire_len() const { return header_len() + payload_len(); }

    // Writes the header at the front of `buffer` (at least header_len() octets).
    void emit(std::span<std::uint8_t> buffer, const ChecksumCaps& caps) const;

    bool operator==(const IpRepr&) const = default;

private:
    std::variant<Ipv4Repr, Ipv6Repr> v_;
};

}  // namespace brindle

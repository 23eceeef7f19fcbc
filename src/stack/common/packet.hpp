// Packet: one outgoing IP packet as records, before it is written into a
// device buffer: the IP header and exactly one payload record.
//
// Payload records borrow their data (a received packet's octets for a reply,
// a socket's queue for its own output); a Packet is therefore valid only
// during the call that builds and emits it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "stack/common/function_ref.hpp"
#include "stack/wire/icmpv4.hpp"
#include "stack/wire/icmpv6.hpp"
#include "stack/wire/ip_repr.hpp"
#include "stack/wire/tcp.hpp"
#include "stack/wire/udp.hpp"

namespace brindle {

struct UdpPayload {
    UdpRepr udp;
    std::span<const std::uint8_t> payload;
};

using IpPayload = std::variant<Icmpv4Repr, Icmpv6Repr, UdpPayload, TcpRepr>;

struct Packet {
    IpRepr ip;
    IpPayload payload;
};

// Octets the payload record occupies on the wire.
std::size_t payload_wire_len(const IpPayload& payload);

// Writes `packet` into `buffer` of exactly packet.ip.header_len() +
// packet.ip.payload_len() octets: the IP header, then the payload record.
void write_packet(const Packet& packet, std::span<std::uint8_t> buffer, const ChecksumCaps& caps);

// How a UDP or ICMP socket hands a packet to the interface: true when it was
// transmitted (or deliberately dropped by the interface), false when the
// device refused it and the socket must keep it for the next poll.
using PacketEmit = FunctionRef<bool(const Packet&)>;

}  // namespace brindle

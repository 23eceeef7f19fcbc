// What the adapter reads of an incoming IP packet before the stack sees it,
// and the UDP packets it writes itself.
//
// TCP segments go to the stack's interface, and a connection request (SYN
// without ACK) first gets a listening socket of its own; UDP datagrams are
// taken out here; every other packet, and every packet whose IP, TCP or UDP
// header does not read (checksums included), is dropped.
//
// A packet from an adapter with offloads may have a transport checksum the
// adapter vouches for (not verified again) or a partial one: a partial TCP
// checksum in its place is taken as it is, the data having never crossed a
// wire; any other partial checksum is completed here first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/ip_addr.hpp"
#include "base/ip_packet.hpp"
#include "base/result.hpp"
#include "stack/wire/ip_endpoint.hpp"

namespace corvanta::netstack::detail {

struct TcpSegmentInfo {
    brindle::IpEndpoint source;
    brindle::IpEndpoint destination;
    // SYN without ACK: a connection request.
    bool connection_request = false;
};

struct UdpDatagramInfo {
    std::vector<std::uint8_t> payload;
    base::SocketAddr source;
    base::SocketAddr destination;
};

struct DroppedPacket {};
// An ICMP or ICMPv6 message (handed to the stack only when ICMP is on).
struct IcmpPacket {};

using InboundPacket = std::variant<DroppedPacket, TcpSegmentInfo, UdpDatagramInfo, IcmpPacket>;

// A packet with complete checksums.
InboundPacket classify_packet(std::span<const std::uint8_t> packet);
// A packet as the adapter gave it; a partial checksum that is not TCP's is
// completed in `packet.bytes`.
InboundPacket classify_packet(base::IpPacket& packet);

// A source that no connection may come from: unspecified, broadcast or
// multicast.
bool is_unusable_source(const brindle::IpAddress& source);

// An IPv4 or IPv6 packet carrying one UDP datagram (checksums filled, hop
// limit 64). An error when the families differ or the payload is too long.
base::Result<std::vector<std::uint8_t>> build_udp_packet(std::span<const std::uint8_t> payload,
                                                         const base::SocketAddr& source,
                                                         const base::SocketAddr& destination);

base::SocketAddr to_socket_addr(const brindle::IpEndpoint& ep);

}  // namespace corvanta::netstack::detail

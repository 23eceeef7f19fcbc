// What the stack's owner (the engine's stack adapter) needs to run the
// interface as a catch-all endpoint: every unicast destination is "own", and
// each incoming connection request gets a listening TCP socket on exactly
// its destination.
//
//   Interface iface(any_address_device_caps(mtu), seed, clock.now());
//   if (configure_any_address(iface)) ... route table full: build fails ...
//   for each raw packet from the adapter:
//     TcpPeek peek = peek_tcp_packet(packet);
//     Malformed / NotTcp -> drop; Syn -> make_listening_socket(peek.dst),
//     add it to the SocketSet before the packet reaches the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "stack/iface/device.hpp"
#include "stack/iface/interface.hpp"
#include "stack/iface/route_table.hpp"
#include "stack/socket/tcp_socket.hpp"
#include "stack/time.hpp"
#include "stack/wire/ip_endpoint.hpp"

namespace brindle {

// The adapter's fixed settings.
inline constexpr std::size_t kAdapterDefaultMtu = 1504;
inline constexpr std::size_t kAdapterSocketBufferSize = 2 << 20;
inline constexpr Duration kAdapterKeepAlive = Duration::from_secs(28);
inline constexpr Duration kAdapterInactivityTimeout = Duration::from_secs(7200);

// IP medium, the given MTU, every checksum verified and filled.
DeviceCaps any_address_device_caps(std::size_t mtu = kAdapterDefaultMtu);

// Own addresses 0.0.0.1/0 and ::1/0, default routes via them, any-address
// acceptance on. A failed address push is a caller error (StackPanic "iface
// IPv4" / "iface IPv6"); a full route table is returned.
[[nodiscard]] std::optional<RouteTableFull> configure_any_address(Interface& iface);

// A socket configured as the adapter's (327,660-octet buffers, keep-alive
// 28 s, inactivity timeout 7,200 s, Nagle and delayed ACK on) and put to
// listen on `endpoint`. The ListenError is returned when listening fails.
std::pair<TcpSocket, ListenResult> make_listening_socket(const IpEndpoint& endpoint);

// A first look at a raw packet before it is fed to the interface.
struct TcpPeek {
    enum class Kind : std::uint8_t {
        NotTcp,     // another protocol (or IPv6 with extension headers)
        Malformed,  // the IP or TCP header does not parse
        Segment,    // a TCP segment that is not a connection request
        Syn,        // SYN without ACK from a unicast source
    };
    Kind kind = Kind::NotTcp;
    IpEndpoint src;
    IpEndpoint dst;
};

// Header checks only (no checksums: the interface verifies those). A SYN
// whose source is 0.0.0.0, broadcast or multicast is no connection request
// (it could never be answered) and is reported as Segment.
TcpPeek peek_tcp_packet(std::span<const std::uint8_t> packet);

}  // namespace brindle

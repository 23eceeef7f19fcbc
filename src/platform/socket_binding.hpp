// Ties a socket to one network interface, so that its packets leave through
// that card whatever the routing table says. The service needs this for its
// own outgoing sockets while capture is on: the split routes would otherwise
// send them back into the virtual adapter.
#pragma once

#include <cstdint>

#include "base/result.hpp"

namespace corvanta::platform {

// A socket handle as the system gives it (a descriptor on Linux, a SOCKET on
// Windows), in a type wide enough for either; each back end converts it back.
using NativeSocket = std::intptr_t;

enum class SocketFamily { Ipv4, Ipv6 };

// Binds `socket` (of `family`, not yet connected) to the interface with
// index `if_index`. Linux: SO_BINDTOIFINDEX. Windows: IP_UNICAST_IF for
// IPv4 (index in network byte order), IPV6_UNICAST_IF for IPv6.
base::Result<void> bind_socket_to_interface(NativeSocket socket, SocketFamily family,
                                            std::uint32_t if_index);

}  // namespace corvanta::platform

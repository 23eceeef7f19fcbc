// Which listening socket a connection to an address reaches, chosen among
// the listeners of its port as the system chooses: one bound to exactly
// that address first (an IPv4 address also as its IPv4-mapped IPv6 form),
// else one bound to every address of its family, else, for an IPv4
// address, a dual-stack one bound to every IPv6 address. A listener bound
// to any other address of the port is never reached by such a connection,
// whoever holds it: it serves something else.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/ip_addr.hpp"

namespace corvanta::sniffer {

// The positions among `listening` (the local ends of listening sockets) of
// those a connection to `address` reaches, in order: every socket of the
// best kind present (several only when they share the address, as a group
// of sockets that reuse one port does). Empty when none is reached.
std::vector<std::size_t> reached_listeners(std::span<const base::SocketAddr> listening,
                                           const base::SocketAddr& address);

}  // namespace corvanta::sniffer

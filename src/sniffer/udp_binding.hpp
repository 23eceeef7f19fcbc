// One UDP socket as a system table lists it, and which of them sent a
// datagram, in the same shape on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/ip_addr.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::sniffer {

struct UdpBinding {
    base::SocketAddr local;   // the address may be unspecified (every address)
    base::SocketAddr remote;  // unspecified (port 0) when not connected
    // Whose it is, as the table tells: Linux the socket's user, Windows the
    // owning process.
    std::uint32_t owner = 0;
    bool operator==(const UdpBinding&) const = default;
};

// The owner of the socket that sent a datagram from `datagram.local` to
// `datagram.remote` (IPv4): the socket an answer from the remote end would
// reach. It is bound to the local port, on the local address or on every
// address (IPv4 or IPv6's, a dual-stack socket), and connected to the
// remote end or to nothing; as the system delivers, a connected socket
// comes before one that is not, a bound address before every address, and
// an IPv4 socket before an IPv6 one. Nothing when no socket fits.
std::optional<std::uint32_t> datagram_sender(std::span<const UdpBinding> table, const SocketEnds& datagram);

}  // namespace corvanta::sniffer

// The TCP connect of the service's own connections (direct flows and the
// connections to proxy servers), tied to the physical network card.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/ip_addr.hpp"
#include "base/result.hpp"
#include "proxy/physical_interface.hpp"

namespace corvanta::proxy {

inline constexpr std::chrono::milliseconds kPhysicalConnectLimit{10'000};

inline constexpr const char* kPhysicalConnectTimeoutMessage = "直连物理网卡等待连接超时";

// Connects with a socket tied to the card (tie_to_physical_card, with the
// card's index as it is now). The connect must finish within `limit`, else
// it fails with kPhysicalConnectTimeoutMessage: a loopback listener whose
// backlog is full drops the handshake as silently as a remote one.
asio::awaitable<base::Result<asio::ip::tcp::socket>> connect_via_physical_nic(
    const PhysicalCard& card, const base::SocketAddr& addr, std::chrono::milliseconds limit = kPhysicalConnectLimit);

// Ties an open, not yet connected socket for `destination` to the card with
// interface index `card_index`, so that the connection cannot enter our own
// capture. Loopback destinations (127.0.0.0/8, ::1) and an unknown card
// (index 0) keep an ordinary socket. Otherwise the socket gets TCP_NODELAY
// and, for IPv4, is bound to the card's interface (a failure of either
// option is ignored: the card may have gone, and the ordinary route is the
// best that is left).
void tie_to_physical_card(asio::ip::tcp::socket& sock, std::uint32_t card_index, const base::IpAddr& destination);

}  // namespace corvanta::proxy

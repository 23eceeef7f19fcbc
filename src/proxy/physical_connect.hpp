// The TCP connect of the service's own connections (direct flows and the
// connections to proxy servers), tied to the physical network card.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/ip_addr.hpp"
#include "base/result.hpp"
#include "proxy/physical_interface.hpp"

namespace corvanta::proxy {

inline constexpr std::chrono::milliseconds kPhysicalConnectLimit{10'000};

inline constexpr const char* kPhysicalConnectTimeoutMessage = "直连物理网卡等待连接超时";

// Loopback destinations (127.0.0.0/8, ::1) and an unknown `card` (index 0)
// get an ordinary socket. Otherwise the socket gets TCP_NODELAY and, for
// IPv4, is bound to the card's interface index (a failure of either option
// is ignored). Either way the connect must finish within `limit`, else it
// fails with kPhysicalConnectTimeoutMessage: a loopback listener whose
// backlog is full drops the handshake as silently as a remote one.
asio::awaitable<base::Result<asio::ip::tcp::socket>> connect_via_physical_nic(
    const PhysicalCard& card, const base::SocketAddr& addr, std::chrono::milliseconds limit = kPhysicalConnectLimit);

}  // namespace corvanta::proxy

// Opening a listening socket the way every listener of ours is opened.
#pragma once

#include <asio/ip/tcp.hpp>

#include <system_error>

namespace corvanta::apps::host {

// Opens `acceptor` for `endpoint`'s protocol, applies the platform's listen
// options (Windows: exclusive use of the port, so that no other program can
// bind it beside us; Linux: rebinding after a restart; both: not inherited
// by child processes), binds and listens. On failure the acceptor is closed
// again and the system's error code is returned.
std::error_code open_listener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint);

}  // namespace corvanta::apps::host

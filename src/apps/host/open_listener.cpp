/*
 * Takes an acceptor from closed to listening, stopping at the first step that fails.
 */
#include "apps/host/open_listener.hpp"

#include "platform/listen_socket.hpp"

namespace corvanta::apps::host {

std::error_code open_listener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint) {
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    // Needs the handle that open created, and must precede bind, which the options affect.
    ec = platform::prepare_listen_socket(static_cast<platform::NativeSocket>(acceptor.native_handle()));
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // A separate variable keeps the original cause in ec.
        std::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

}  // namespace corvanta::apps::host

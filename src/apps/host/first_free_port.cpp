/*
 * Walks a range of loopback ports in ascending order and hands back the first listener that opens,
 * with the acceptor moved into a shared holder.
 */
#include "apps/host/first_free_port.hpp"

#include <system_error>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "apps/host/bound_listener.hpp"
#include "apps/host/open_listener.hpp"

namespace corvanta::apps::host {

base::Result<std::shared_ptr<BoundListener>> bind_first_free_port(asio::io_context& io, std::uint16_t first,
                                                                  std::uint16_t count) {
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    for (std::uint32_t port = first; port < std::uint32_t(first) + count; ++port) {
        // Busy or refused: the next port.
        asio::ip::tcp::acceptor acceptor(io);
        // An empty error code converts to false, so the negation means the port is bound and
        // listening.
        if (!open_listener(acceptor, asio::ip::tcp::endpoint(loopback, std::uint16_t(port))))
            return std::make_shared<BoundListener>(BoundListener{std::move(acceptor)});
    }
    return base::Error(
        fmt::format("无法在 127.0.0.1:{}-{} 范围内绑定可用端口", first, std::uint32_t(first) + count));
}

// Asks the socket itself; this overload of local_endpoint throws when the acceptor is not open.
std::uint16_t bound_port(const BoundListener& listener) { return listener.acceptor.local_endpoint().port(); }

}  // namespace corvanta::apps::host

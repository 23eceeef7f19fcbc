/*
 * Opens a TCP connection within a time limit, tied to the physical card where that applies. The
 * socket is opened, tied and only then connected, since the binding must be in place when the
 * system picks the route. The connect then races a timer, and whichever ends first decides the
 * result.
 */
#include "proxy/physical_connect.hpp"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "platform/socket_binding.hpp"
#include "base/asio_await.hpp"
#include "proxy/endpoint.hpp"
#include "platform/listen_socket.hpp"

namespace corvanta::proxy {

using asio::ip::tcp;
using base::io_error;

namespace {

// Only ::1 counts for IPv6; other IPv6 loopback forms are routed normally.
bool is_connect_loopback(const base::IpAddr& ip) {
    if (ip.is_v4()) return ip.v4().is_loopback();
    return ip.v6() == base::Ipv6Addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

}  // namespace

void tie_to_physical_card(tcp::socket& sock, std::uint32_t card_index, const base::IpAddr& destination) {
    if (is_connect_loopback(destination) || card_index == 0) return;
    std::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
    if (destination.is_v4())
        (void)platform::bind_socket_to_interface(sock.native_handle(), platform::SocketFamily::Ipv4, card_index);
}

asio::awaitable<base::Result<tcp::socket>> connect_via_physical_nic(const PhysicalCard& card,
                                                                    const base::SocketAddr& addr,
                                                                    std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    const auto endpoint = to_tcp_endpoint(addr);

    std::error_code ec;
    sock.open(endpoint.protocol(), ec);
    if (ec) co_return io_error(ec);
    (void)platform::keep_from_children(sock.native_handle());
    // The index is read anew for each connect, so a changed card counts from the next connection
    // on.
    tie_to_physical_card(sock, card.index(), addr.ip);

    asio::steady_timer timer(ex, limit);
    auto [order, connect_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            sock.async_connect(endpoint, asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // order[0] is the position of the operation that finished first: 0 for the connect, 1 for the
    // timer. wait_for_one cancels the other but still waits for its completion, so nothing pending
    // refers to sock or timer when they are destroyed here.
    if (order[0] == 1) co_return base::Error(kPhysicalConnectTimeoutMessage);
    if (connect_ec) co_return io_error(connect_ec);
    co_return std::move(sock);
}

}  // namespace corvanta::proxy

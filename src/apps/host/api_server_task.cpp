/*
 * Runs the control API server as a coroutine on the given io_context. One overload opens a
 * listener on the server's own address, the other takes over an acceptor bound beforehand; both
 * return as soon as the coroutine is spawned, without waiting for the server.
 */
#include "apps/host/api_server_task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "apps/host/bound_listener.hpp"
#include "apps/host/open_listener.hpp"
#include "base/error.hpp"
#include "base/logger_of.hpp"
#include "control/api_server.hpp"

namespace corvanta::apps::host {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta">;

// Parameters by value: the coroutine frame owns the server and listener.
asio::awaitable<void> api_server_task(std::shared_ptr<control::ApiServer> server, asio::ip::tcp::acceptor listener) {
    co_await server->serve(std::move(listener));
}

}  // namespace

void start_api_server_task(asio::io_context& io, std::shared_ptr<control::ApiServer> server) {
    asio::ip::tcp::acceptor listener(io);
    // A true error code means failure: nothing is spawned and the function returns normally, so
    // the caller is not told.
    if (const auto ec = open_listener(listener, server->bind_addr())) {
        lg().warn("控制台服务退出: {}", base::Error::from_error_code(ec).debug());
        return;
    }
    asio::co_spawn(io, api_server_task(std::move(server), std::move(listener)), asio::detached);
}

void start_api_server_task(asio::io_context& io, std::shared_ptr<control::ApiServer> server,
                           std::shared_ptr<BoundListener> listener,
                           std::function<void(std::exception_ptr)> on_failure) {
    // The acceptor is moved out of the shared BoundListener, so one listener can start one server
    // only.
    asio::co_spawn(io, api_server_task(std::move(server), std::move(listener->acceptor)),
                   [on_failure = std::move(on_failure)](std::exception_ptr e) {
                       // A task that ends normally passes a null exception_ptr, which is not
                       // reported.
                       if (e && on_failure) on_failure(e);
                   });
}

}  // namespace corvanta::apps::host

// Loopback plumbing for the outbound tests: connected socket pairs, servers
// on their own threads, blocking exchanges from the application's side, and
// running one coroutine to completion.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include "base/ip_addr.hpp"

namespace corvanta::proxy::testing {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// Deterministic pseudo-random payload of `size` bytes.
Bytes make_payload(std::size_t size, std::uint32_t seed);

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

base::SocketAddr loopback(std::uint16_t port);

// Two connected TCP sockets on loopback: `app` on `app_io`, `flow` on `flow_io`.
struct SocketPair {
    tcp::socket app;
    tcp::socket flow;
};
SocketPair make_socket_pair(asio::io_context& app_io, asio::io_context& flow_io);

// What the application side saw: the bytes it read up to end of stream.
struct Exchange {
    Bytes received;
    bool read_error = false;
};
// Writes `payload` from one thread, then shuts down its sending half, while
// reading until end of stream on the calling thread. Blocking.
Exchange exchange(tcp::socket& app, const Bytes& payload);
// For peers that end the whole connection when one side half-closes (such
// as microsocks and tinyproxy): reads payload.size() bytes back first, and
// only then half-closes and reads to end of stream.
Exchange echo_exchange(tcp::socket& app, const Bytes& payload);

// Accepts connections on 127.0.0.1 and hands each to `serve` on a thread of
// its own (blocking code). Stops accepting when destroyed.
class ThreadedServer {
public:
    using Serve = std::function<void(tcp::socket&)>;
    explicit ThreadedServer(Serve serve);
    ~ThreadedServer();
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    Serve serve_;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
};

// Echoes every byte back; shuts its sending half down at end of stream.
void echo(tcp::socket& s);

// co_spawn needs a default-constructible value, which base::Result is not.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> aw) {
    co_return co_await std::move(aw);
}

// Starts `aw` on `io`; the future yields its value.
template <class T>
std::future<std::optional<T>> spawn(asio::io_context& io, asio::awaitable<T> aw) {
    return asio::co_spawn(io, boxed(std::move(aw)), asio::use_future);
}

// Runs `aw` on `io` with two threads until nothing is left to do and
// returns its value. Sockets in the value belong to `io`, which must outlive
// them.
template <class T>
T run_coro(asio::io_context& io, asio::awaitable<T> aw) {
    io.restart();
    auto fut = spawn(io, std::move(aw));
    std::thread helper([&] { io.run(); });
    io.run();
    helper.join();
    return std::move(*fut.get());
}

// The same on a fresh io_context, for values that hold no socket.
template <class T>
T run_coro(asio::awaitable<T> aw) {
    asio::io_context io;
    return run_coro(io, std::move(aw));
}

}  // namespace corvanta::proxy::testing

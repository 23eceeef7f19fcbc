// Real peers on loopback for the probe tests: a port nobody listens on, a
// listener that never answers, a scripted SOCKS5 greeting responder, and a
// real microsocks process.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

namespace corvanta::health::testing {

// Runs one coroutine to its end on a fresh io_context with `threads` threads.
template <class T>
T run_awaitable(asio::awaitable<T> task, int threads = 1);

// A loopback port that refuses connections (bound once, then released).
std::uint16_t closed_port();

// Listens on loopback and never accepts: the kernel completes connections,
// nothing is ever sent.
class SilentListener {
public:
    SilentListener();
    std::uint16_t port() const { return port_; }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
};

// Accepts connections on its own thread, records the first three bytes of
// each and answers them with `reply` (nothing when empty), then closes.
class GreetingPeer {
public:
    explicit GreetingPeer(std::vector<std::uint8_t> reply);
    ~GreetingPeer();
    std::uint16_t port() const { return port_; }
    // The greeting bytes of the first connection, once it has been read.
    std::vector<std::uint8_t> first_greeting();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

// A microsocks server on a free loopback port, ended by its pid.
class Microsocks {
public:
    explicit Microsocks(std::vector<std::string> extra_args = {});
    ~Microsocks();
    std::uint16_t port() const { return port_; }
    bool ready() const { return ready_; }

private:
    int pid_ = -1;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

template <class T>
T run_awaitable(asio::awaitable<T> task, int threads) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : extra) t.join();
    return fut.get();
}

}  // namespace corvanta::health::testing

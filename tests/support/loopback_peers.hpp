// Real peers on loopback: a server that hands each connection to blocking
// code (an echo, say), a listener that never answers, a scripted SOCKS5
// greeting responder, and a real microsocks process. A port nobody listens
// on is closed_loopback_port() (loopback.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "support/child_process.hpp"

namespace corvanta::testing {

// Accepts connections on 127.0.0.1 (on `port`, or on a free one for 0) and
// hands each to `serve` on a thread of its own (blocking code). Stops
// accepting when destroyed and waits for the connections it serves.
class ThreadedServer {
public:
    using Serve = std::function<void(asio::ip::tcp::socket&)>;
    explicit ThreadedServer(Serve serve, std::uint16_t port = 0);
    ~ThreadedServer();
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    Serve serve_;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
};

// Echoes every byte back; shuts its sending half down at end of stream.
void echo(asio::ip::tcp::socket& s);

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

// Listens on loopback with its accept queue full: a further connection
// attempt gets no answer to its SYN and hangs until the caller gives up on it.
class UnansweredListener {
public:
    UnansweredListener();
    std::uint16_t port() const { return port_; }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers_;
    std::uint16_t port_ = 0;
};

// Accepts connections on its own thread, records the first three bytes of
// each (a SOCKS5 greeting) and answers them with `reply` (nothing when
// empty), then closes.
class GreetingPeer {
public:
    explicit GreetingPeer(std::vector<std::uint8_t> reply);
    ~GreetingPeer();
    std::uint16_t port() const { return port_; }
    // The greeting bytes of the first connection, once it has been read
    // (empty when none came within five seconds or it was short). Asked once.
    std::vector<std::uint8_t> first_greeting();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

// A microsocks server on a free loopback port (with `extra_args` such as
// {"-u", user, "-P", password}), ended by its pid.
class Microsocks {
public:
    explicit Microsocks(std::vector<std::string> extra_args = {});
    std::uint16_t port() const { return port_; }
    // Started and listening.
    bool ready() const { return ready_; }

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<BackgroundProgram> program_;
    bool ready_ = false;
};

}  // namespace corvanta::testing

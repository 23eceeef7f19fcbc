// Loopback plumbing: free ports, waiting for a listener, connected socket
// pairs, and blocking exchanges from the application's side.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/ip_addr.hpp"

namespace corvanta::testing {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// Deterministic pseudo-random payload of `size` bytes.
Bytes make_payload(std::size_t size, std::uint32_t seed);

// A port on 127.0.0.1 that was free a moment ago (bound once, then released).
std::uint16_t free_loopback_port();
// The same port read as "nobody listens here": connections are refused.
inline std::uint16_t closed_loopback_port() { return free_loopback_port(); }

// How an error carries a refused connection: the system's text and code
// ("Connection refused (os error 111)" on Linux, code 10061 on Windows).
std::string connection_refused_text();

// True once something accepts TCP connections on 127.0.0.1:port, tried
// every 20 ms for at most `limit`. The limit is far above what a program
// needs to start: a python3 server on a machine busy with sanitizer builds
// has taken more than 5 s.
bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(30));

// 127.0.0.1:port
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

}  // namespace corvanta::testing

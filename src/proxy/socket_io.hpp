// Reads and writes on a plain TCP connection: whole messages for a handshake
// (the outbounds' upstream handshakes, the agent's SOCKS5 server) and the
// relay's try-first single reads and writes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.hpp"

namespace corvanta::proxy {

// Writes every byte; a write that takes none fails with the relay's text.
asio::awaitable<base::Result<void>> write_all(asio::ip::tcp::socket& sock, std::span<const std::uint8_t> data);

// One read or one write that first tries the socket without waiting and
// waits for readiness only when it would block. On a busy connection most
// calls complete at once, without a round through the scheduler; that is
// what keeps the relay close to a plain copy loop. The socket is switched
// to non-blocking mode. A read yields 0 at end of stream.
asio::awaitable<base::Result<std::size_t>> read_some_now(asio::ip::tcp::socket& sock, std::span<std::byte> buf);
// The read without the wait: no value when it would block.
std::optional<base::Result<std::size_t>> try_read_some(asio::ip::tcp::socket& sock, std::span<std::byte> buf);
asio::awaitable<base::Result<std::size_t>> write_some_now(asio::ip::tcp::socket& sock,
                                                          std::span<const std::byte> data);

// One non-blocking send from, or receive into, up to two ranges in order
// (a ring's two halves): what it moved, with `ec` set when it moved nothing
// (would_block when the socket is not ready, eof at end of stream). The
// socket is switched to non-blocking mode.
std::size_t send_now(asio::ip::tcp::socket& sock, std::span<const std::span<const std::byte>> ranges,
                     std::error_code& ec);
std::size_t receive_now(asio::ip::tcp::socket& sock, std::span<const std::span<std::byte>> ranges,
                        std::error_code& ec);
// Whether `ec` says only that the socket was not ready.
bool would_block(const std::error_code& ec);

// Reads exactly out.size() bytes; an end of stream before that is an error.
asio::awaitable<base::Result<void>> read_exact(asio::ip::tcp::socket& sock, std::span<std::uint8_t> out);

}  // namespace corvanta::proxy

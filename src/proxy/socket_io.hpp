// Whole-message reads and writes on a proxy connection during a handshake
// (private to this folder).
#pragma once

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.hpp"

namespace corvanta::proxy::detail {

// Writes every byte; a write that takes none fails with the relay's text.
asio::awaitable<base::Result<void>> write_all(asio::ip::tcp::socket& sock, std::span<const std::uint8_t> data);

// Reads exactly out.size() bytes; an end of stream before that is an error.
asio::awaitable<base::Result<void>> read_exact(asio::ip::tcp::socket& sock, std::span<std::uint8_t> out);

}  // namespace corvanta::proxy::detail

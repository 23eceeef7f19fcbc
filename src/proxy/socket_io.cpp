/*
 * Moves bytes over a TCP socket in two styles. write_all and read_exact use asio's asynchronous
 * operations and finish only with the whole span done or an error. The other transfers switch the
 * socket to non-blocking mode and try at once; when it is not ready, read_some_now and
 * write_some_now wait for readiness and try again, while try_read_some, send_now and receive_now
 * report that to their caller.
 */
#include "proxy/socket_io.hpp"

#include <array>

#include <asio/buffer.hpp>
#include <asio/read.hpp>

#include "base/asio_await.hpp"
#include "proxy/relay.hpp"

namespace corvanta::proxy {

using base::io_error;
using base::use_tuple;

asio::awaitable<base::Result<void>> write_all(asio::ip::tcp::socket& sock, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        auto [ec, n] = co_await sock.async_write_some(asio::buffer(data.data(), data.size()), use_tuple);
        if (ec) co_return io_error(ec);
        // Without this check, a write that took nothing would leave data unchanged and the loop
        // could spin forever.
        if (n == 0) co_return base::Error(kWriteZeroMessage);
        // A short write is normal: if 4 of 10 bytes went out, the next pass offers the remaining
        // 6.
        data = data.subspan(n);
    }
    co_return base::ok();
}

// The buffer must not be empty: asio completes a read into an empty buffer with 0 bytes and no
// error, which would look like end of stream here.
std::optional<base::Result<std::size_t>> try_read_some(asio::ip::tcp::socket& sock, std::span<std::byte> buf) {
    std::error_code ec;
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    const std::size_t n = sock.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!ec) return base::Result<std::size_t>(n);
    if (ec == asio::error::eof) return base::Result<std::size_t>(std::size_t{0});
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    return base::Result<std::size_t>(io_error(ec));
}

asio::awaitable<base::Result<std::size_t>> read_some_now(asio::ip::tcp::socket& sock, std::span<std::byte> buf) {
    for (;;) {
        if (auto got = try_read_some(sock, buf)) co_return std::move(*got);
        // Readiness is only a hint, so the loop reads again and may come back to wait once more.
        auto [wait_ec] = co_await sock.async_wait(asio::socket_base::wait_read, use_tuple);
        if (wait_ec) co_return io_error(wait_ec);
    }
}

asio::awaitable<base::Result<std::size_t>> write_some_now(asio::ip::tcp::socket& sock,
                                                          std::span<const std::byte> data) {
    std::error_code ec;
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    for (;;) {
        std::size_t n = sock.write_some(asio::buffer(data.data(), data.size()), ec);
        // This may be fewer bytes than data holds; the caller has to send the rest starting at
        // offset n.
        if (!ec) co_return n;
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return io_error(ec);
        auto [wait_ec] = co_await sock.async_wait(asio::socket_base::wait_write, use_tuple);
        if (wait_ec) co_return io_error(wait_ec);
    }
}

namespace {

// Describes the ranges without copying their bytes, so their memory must stay valid while the
// buffers are in use. Ranges past the second are left out: three ranges give a count of 2.
template <class Buffer, class Range>
std::size_t to_buffers(std::span<const Range> ranges, std::array<Buffer, 2>& out) {
    std::size_t count = 0;
    for (const auto& r : ranges) {
        if (count == out.size()) break;
        out[count++] = Buffer(r.data(), r.size());
    }
    return count;
}

void make_non_blocking(asio::ip::tcp::socket& sock, std::error_code& ec) {
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
}

}  // namespace

std::size_t send_now(asio::ip::tcp::socket& sock, std::span<const std::span<const std::byte>> ranges,
                     std::error_code& ec) {
    make_non_blocking(sock, ec);
    std::array<asio::const_buffer, 2> bufs;
    const std::size_t count = to_buffers(ranges, bufs);
    return sock.write_some(std::span<const asio::const_buffer>(bufs.data(), count), ec);
}

std::size_t receive_now(asio::ip::tcp::socket& sock, std::span<const std::span<std::byte>> ranges,
                        std::error_code& ec) {
    make_non_blocking(sock, ec);
    std::array<asio::mutable_buffer, 2> bufs;
    const std::size_t count = to_buffers(ranges, bufs);
    return sock.read_some(std::span<const asio::mutable_buffer>(bufs.data(), count), ec);
}

bool would_block(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

asio::awaitable<base::Result<void>> read_exact(asio::ip::tcp::socket& sock, std::span<std::uint8_t> out) {
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(out.data(), out.size()), use_tuple);
    if (ec) co_return io_error(ec);
    co_return base::ok();
}

}  // namespace corvanta::proxy

#include "proxy/tcp_proxy_stream.hpp"

#include <array>

#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include "proxy/asio_await.hpp"

namespace corvanta::proxy {

using detail::io_error;
using detail::use_tuple;

asio::awaitable<base::Result<std::size_t>> TcpProxyStream::read(ReadBuffer buf) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return io_error(ec);
    co_return n;
}

asio::awaitable<base::Result<std::size_t>> TcpProxyStream::write(WriteBuffer data) {
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()), use_tuple);
    if (ec) co_return io_error(ec);
    co_return n;
}

asio::awaitable<base::Result<void>> TcpProxyStream::flush() {
    co_return base::ok();  // the kernel sends what it has; nothing is held here
}

asio::awaitable<base::Result<void>> TcpProxyStream::shutdown() {
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return io_error(ec);
    co_return base::ok();
}

asio::awaitable<base::Result<std::size_t>> TcpProxyStream::write_vectored(std::span<const WriteBuffer> bufs) {
    constexpr std::size_t kMax = 16;
    std::array<asio::const_buffer, kMax> seq;
    std::size_t count = 0;
    for (const auto& b : bufs) {
        if (count == kMax) break;
        seq[count++] = asio::const_buffer(b.data(), b.size());
    }
    auto [ec, n] = co_await socket_.async_write_some(std::span<const asio::const_buffer>(seq.data(), count), use_tuple);
    if (ec) co_return io_error(ec);
    co_return n;
}

}  // namespace corvanta::proxy

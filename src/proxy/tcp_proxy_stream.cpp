/*
 * Carries reads, writes and the half-close of a ProxyStream over one TCP socket, turning asio
 * error codes into Results. Waiting for readability is separate from reading, and a signal kept
 * beside the socket can end it. The half-close calls go to the descriptor share and do nothing
 * when keep gave none.
 */
#include "proxy/tcp_proxy_stream.hpp"

#include <array>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include "base/asio_await.hpp"
#include "proxy/socket_io.hpp"

namespace corvanta::proxy {

using base::io_error;
using base::use_tuple;

asio::awaitable<base::Result<std::size_t>> TcpProxyStream::read(ReadBuffer buf) {
    return read_some_now(socket_, buf);
}

asio::awaitable<base::Result<std::size_t>> TcpProxyStream::write(WriteBuffer data) {
    return write_some_now(socket_, data);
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
        // Buffers past the sixteenth are left out: given 20, one call sends at most the first 16,
        // and the returned count tells the caller where to go on.
        if (count == kMax) break;
        seq[count++] = asio::const_buffer(b.data(), b.size());
    }
    auto [ec, n] = co_await socket_.async_write_some(std::span<const asio::const_buffer>(seq.data(), count), use_tuple);
    if (ec) co_return io_error(ec);
    co_return n;
}

// The signal's slot holds one handler, so a second wait started before the first ends would take
// over its cancellation.
void TcpProxyStream::wait_readable(const asio::any_io_executor& executor, ReadyHandler ready) {
    socket_.async_wait(asio::socket_base::wait_read,
                       asio::bind_cancellation_slot(wait_cancel_.slot(), asio::bind_executor(executor, std::move(ready))));
}

void TcpProxyStream::cancel_wait_readable() { wait_cancel_.emit(asio::cancellation_type::terminal); }

void TcpProxyStream::half_closed(std::function<void()> close) {
    if (descriptors_) descriptors_->reclaimable(std::move(close));
}

void TcpProxyStream::half_closed_busy() {
    if (descriptors_) descriptors_->not_reclaimable();
}

void TcpProxyStream::abort() {
    std::error_code ignored;
    // Must come before the close: with a zero linger time, closing drops unsent data and resets
    // the connection.
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
}

}  // namespace corvanta::proxy

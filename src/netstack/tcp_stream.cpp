#include "netstack/tcp_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <asio/bind_executor.hpp>

#include "netstack/shared_state.hpp"

namespace corvanta::netstack {

TcpStream::TcpStream(std::shared_ptr<detail::ConnState> conn, base::SocketAddr local, base::SocketAddr remote)
    : conn_(std::move(conn)), local_(local), remote_(remote) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        release();
        conn_ = std::move(other.conn_);
        local_ = other.local_;
        remote_ = other.remote_;
        observer_ = std::exchange(other.observer_, nullptr);
    }
    return *this;
}

TcpStream::~TcpStream() { release(); }

void TcpStream::release() {
    if (!conn_) return;
    {
        std::lock_guard g(conn_->mu);
        conn_->dropped = true;
    }
    conn_->stack->wake_runner_for(conn_);
    conn_.reset();
}

// The non-waiting halves of read and write live outside the coroutines: a
// connection waits in one of them for most of its life, and what a
// coroutine frame holds (every local of every step) is held that long.
std::optional<base::Result<std::size_t>> TcpStream::try_read(std::span<std::byte> buf) {
    using R = base::Result<std::size_t>;
    auto& c = *conn_;
    // Decided under the lock, returned after it (see packet_io.cpp).
    std::optional<R> result;
    bool was_full = false;
    {
        std::lock_guard g(c.mu);
        if (!c.rx.is_empty()) {
            was_full = c.rx.is_full();
            auto out = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size());
            result.emplace(c.rx.dequeue_slice(out));
            c.rx.after_drain();
        } else if (c.eof) {
            result.emplace(std::size_t{0});
        } else if (c.reset) {
            result.emplace(base::Error(c.reset));
        }
    }
    // Only a full queue can have held the socket's data back.
    if (was_full) c.stack->wake_runner_for(conn_);
    if (observer_ && result && *result && **result > 0) observer_->on_read(**result);
    return result;
}

std::optional<base::Result<std::size_t>> TcpStream::try_write(std::span<const std::byte> data) {
    using R = base::Result<std::size_t>;
    auto& c = *conn_;
    std::optional<R> result;
    bool was_empty = false;
    {
        std::lock_guard g(c.mu);
        if (c.reset) {
            result.emplace(base::Error(c.reset));
        } else if (c.write_shutdown) {
            result.emplace(base::Error("连接的发送方向已关闭"));
        } else {
            auto in = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                    std::min(data.size(), c.tx_room()));
            was_empty = c.tx.is_empty();
            const std::size_t n = c.tx.enqueue_slice(in);
            if (n > 0) result.emplace(n);
        }
    }
    // Data behind other queued data needs no call: the runner moves the queue
    // on whenever the socket can take more.
    if (result && *result && was_empty) c.stack->wake_runner_for(conn_);
    if (observer_ && result && *result && **result > 0) observer_->on_written(**result);
    return result;
}

asio::awaitable<base::Result<std::size_t>> TcpStream::read(std::span<std::byte> buf) {
    if (buf.empty()) co_return base::Result<std::size_t>(std::size_t{0});
    for (;;) {
        if (auto r = try_read(buf)) co_return std::move(*r);
        auto& c = *conn_;
        const auto [ec] =
            co_await c.reader.wait(conn_, c.mu, [&c] { return !c.rx.is_empty() || c.eof || c.reset != nullptr; });
        if (ec) co_return base::Result<std::size_t>(base::Error::from_error_code(ec));
    }
}

asio::awaitable<base::Result<std::size_t>> TcpStream::write(std::span<const std::byte> data) {
    if (data.empty()) co_return base::Result<std::size_t>(std::size_t{0});
    for (;;) {
        if (auto r = try_write(data)) co_return std::move(*r);
        auto& c = *conn_;
        const auto [ec] =
            co_await c.writer.wait(conn_, c.mu, [&c] { return c.tx_room() > 0 || c.reset != nullptr; });
        if (ec) co_return base::Result<std::size_t>(base::Error::from_error_code(ec));
    }
}

void TcpStream::wait_readable(const asio::any_io_executor& executor, std::function<void(std::error_code)> ready) {
    auto& c = *conn_;
    c.reader.wait_with_handler(conn_, c.mu, [&c] { return !c.rx.is_empty() || c.eof || c.reset != nullptr; },
                               asio::bind_executor(executor, std::move(ready)));
}

void TcpStream::cancel_wait_readable() { conn_->reader.cancel(conn_->mu); }

std::function<void()> TcpStream::closer(const char* reason) const {
    return [weak = std::weak_ptr<detail::ConnState>(conn_), reason] {
        auto c = weak.lock();
        if (!c) return;
        std::unique_ptr<detail::ParkedOp> reader, writer;
        {
            std::lock_guard g(c->mu);
            if (!c->reset) c->reset = reason;
            reader = c->reader.take();
            writer = c->writer.take();
        }
        if (reader) reader.release()->finish({});
        if (writer) writer.release()->finish({});
    };
}

base::VoidResult TcpStream::shutdown() {
    auto& c = *conn_;
    {
        std::lock_guard g(c.mu);
        if (c.reset) return base::Error(c.reset);
        c.write_shutdown = true;
    }
    c.stack->wake_runner_for(conn_);
    return base::ok();
}

}  // namespace corvanta::netstack

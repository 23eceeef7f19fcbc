/*
 * Moves octets between a caller and a connection's two ring buffers, whose other ends belong to
 * the stack runner. `read` and `write` alternate a non-waiting attempt with a parked wait; the
 * attempts copy through `read_in_place` and `write_in_place`, which hold the locking, the queue
 * accounting, the runner's wake-up and the observer calls. Letting a stream go ends in `let_go`,
 * which empties it; reads, writes and waits use the connection unchecked and must not follow.
 */
#include "netstack/tcp_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <asio/bind_executor.hpp>

#include "netstack/shared_state.hpp"

namespace corvanta::netstack {
namespace {

const char* const kWriteShutdownMessage = "连接的发送方向已关闭";

}  // namespace

TcpStream::TcpStream(std::shared_ptr<detail::ConnState> conn, base::SocketAddr local, base::SocketAddr remote)
    : conn_(std::move(conn)), local_(local), remote_(remote) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        // The present connection is let go before the other is taken over; without the check
        // above, self-assignment would close the connection it should keep.
        release();
        conn_ = std::move(other.conn_);
        local_ = other.local_;
        remote_ = other.remote_;
        observer_ = std::exchange(other.observer_, nullptr);
    }
    return *this;
}

TcpStream::~TcpStream() { release(); }

void TcpStream::release() { let_go(false); }

void TcpStream::abort() { let_go(true); }

void TcpStream::let_go(bool with_reset) {
    // Empty after a move or an earlier `abort`, so the destructor that follows does nothing.
    if (!conn_) return;
    {
        std::lock_guard g(conn_->mu);
        conn_->dropped = true;
        // Sticky: a reset already asked for through `closer` survives a plain release.
        conn_->aborted = conn_->aborted || with_reset;
    }
    // Called with the connection's lock released, as this takes the stack's lock, and before the
    // pointer is given up, as the work list needs it.
    conn_->stack->wake_runner_for(conn_);
    conn_.reset();
}

// The non-waiting halves of read and write live outside the coroutines: a
// connection waits in one of them for most of its life, and what a
// coroutine frame holds (every local of every step) is held that long.
std::optional<base::Result<std::size_t>> TcpStream::try_read(std::span<std::byte> buf) {
    return read_in_place([buf](std::span<const std::span<const std::byte>> ranges) {
        std::size_t done = 0;
        for (const auto& r : ranges) {
            // With room for 10 octets and ranges of 6 and 8, this copies 6, then min(8, 4) = 4.
            const std::size_t n = std::min(r.size(), buf.size() - done);
            std::memcpy(buf.data() + done, r.data(), n);
            done += n;
        }
        return done;
    });
}

std::optional<base::Result<std::size_t>> TcpStream::try_write(std::span<const std::byte> data) {
    return write_in_place(
        [data](std::span<const std::span<std::byte>> ranges) {
            std::size_t done = 0;
            for (const auto& r : ranges) {
                const std::size_t n = std::min(r.size(), data.size() - done);
                std::memcpy(r.data(), data.data() + done, n);
                done += n;
            }
            return done;
        },
        data.size());
}

std::optional<base::Result<std::size_t>> TcpStream::read_in_place(Drain drain) {
    using R = base::Result<std::size_t>;
    auto& c = *conn_;
    // Decided under the lock, returned after it (see packet_io.cpp).
    std::optional<R> result;
    bool was_full = false;
    {
        std::lock_guard g(c.mu);
        // Queued data comes before the end or a reset, so a reader gets all that was received
        // before it learns of either.
        if (!c.rx.is_empty()) {
            const auto first = c.rx.get_allocated(0, c.rx.len());
            // The queue may wrap around the end of its storage; this asks for the rest behind the
            // first range and is empty when there is none.
            const auto second = c.rx.get_allocated(first.size(), c.rx.len() - first.size());
            const std::array<std::span<const std::byte>, 2> ranges{std::as_bytes(first), std::as_bytes(second)};
            const std::size_t n = drain(std::span(ranges.data(), second.empty() ? 1 : 2));
            // Must be read before the dequeue, which would make a full queue look otherwise.
            was_full = n > 0 && c.rx.is_full();
            c.rx.dequeue_allocated(n);
            c.rx.after_drain();
            result.emplace(n);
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

std::optional<base::Result<std::size_t>> TcpStream::write_in_place(Fill fill, std::size_t max) {
    using R = base::Result<std::size_t>;
    auto& c = *conn_;
    // Stays without a value when the queue has no room, which tells the caller to wait. At the
    // starting limit of 32,768 octets with 20,000 queued, at most 12,768 are offered, however
    // large `max` is.
    std::optional<R> result;
    bool was_empty = false;
    {
        std::lock_guard g(c.mu);
        // Unlike reading, a reset comes first here: free room is of no use once the connection is
        // gone.
        if (c.reset) {
            result.emplace(base::Error(c.reset));
        } else if (c.write_shutdown) {
            result.emplace(base::Error(kWriteShutdownMessage));
        } else if (std::size_t room = std::min(max, c.tx_room()); room > 0) {
            was_empty = c.tx.is_empty();
            c.tx.rewind();
            // A receive does not know how much will come: an offer that
            // reached past a small array would take the full one for every
            // short answer. The next offer, once this array is full, does.
            if (const std::size_t held = c.tx.held_window(); held > 0) room = std::min(room, held);
            const auto free = c.tx.free_ranges(room);
            const std::array<std::span<std::byte>, 2> ranges{std::as_writable_bytes(free[0]),
                                                             std::as_writable_bytes(free[1])};
            const std::size_t n = fill(std::span(ranges.data(), free[1].empty() ? 1 : 2));
            // `fill` has already written into the ring's storage; this only counts those octets as
            // queued, so `fill` must not report more than it was offered.
            c.tx.enqueue_unallocated(n);
            // A fill that brought nothing keeps no small array it reached.
            c.tx.after_drain();
            result.emplace(n);
        }
    }
    if (result && *result && **result > 0) {
        // Data behind other queued data needs no call: the runner moves the
        // queue on whenever the socket can take more.
        if (was_empty) c.stack->wake_runner_for(conn_);
        if (observer_) observer_->on_written(**result);
    }
    return result;
}

asio::awaitable<base::VoidResult> TcpStream::wait_writable() {
    auto& c = *conn_;
    // A reset also ends the wait with success; the next write then reports its reason.
    const auto [ec] = co_await c.writer.wait(conn_, c.mu, [&c] { return c.tx_room() > 0 || c.reset != nullptr; });
    if (ec) co_return base::Error::from_error_code(ec);
    co_return base::ok();
}

asio::awaitable<base::Result<std::size_t>> TcpStream::read(std::span<std::byte> buf) {
    // Without this, an empty buffer would wait on a quiet connection only to move nothing.
    if (buf.empty()) co_return base::Result<std::size_t>(std::size_t{0});
    for (;;) {
        if (auto r = try_read(buf)) co_return std::move(*r);
        auto& c = *conn_;
        // The predicate names the same three cases in which `try_read` has a value, so a wake-up
        // normally leads to a result in the next round.
        const auto [ec] =
            co_await c.reader.wait(conn_, c.mu, [&c] { return !c.rx.is_empty() || c.eof || c.reset != nullptr; });
        if (ec) co_return base::Result<std::size_t>(base::Error::from_error_code(ec));
    }
}

asio::awaitable<base::Result<std::size_t>> TcpStream::write(std::span<const std::byte> data) {
    if (data.empty()) co_return base::Result<std::size_t>(std::size_t{0});
    for (;;) {
        // May take less than was given: 100,000 octets against 32,768 of room queue at most
        // 32,768, and the caller must write the rest.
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

// Needs a stream that still holds its connection, so not after `abort` or a move.
void TcpStream::cancel_wait_readable() { conn_->reader.cancel(conn_->mu); }

std::function<void()> TcpStream::closer(const char* reason, bool with_reset) const {
    // Held weakly, so a kept closer does not keep the connection and its queues alive. `reason` is
    // stored as a bare pointer and must outlive both.
    return [weak = std::weak_ptr<detail::ConnState>(conn_), reason, with_reset] {
        auto c = weak.lock();
        if (!c) return;
        std::unique_ptr<detail::ParkedOp> reader, writer;
        {
            std::lock_guard g(c->mu);
            // The first reason stands; a later closer cannot replace it.
            if (!c->reset) c->reset = reason;
            c->aborted = c->aborted || with_reset;
            reader = c->reader.take();
            writer = c->writer.take();
        }
        // Finished outside the lock, since a resumed waiter may take it again. The empty error
        // code sends it back to its loop, where it finds the reset.
        if (reader) reader.release()->finish({});
        if (writer) writer.release()->finish({});
        // The reset leaves now, not once the stream is let go.
        if (with_reset) c->stack->wake_runner_for(c);
    };
}

base::VoidResult TcpStream::shutdown() {
    auto& c = *conn_;
    {
        std::lock_guard g(c.mu);
        if (c.reset) return base::Error(c.reset);
        c.write_shutdown = true;
    }
    // Needed even with an empty queue: no later write will bring the runner to this connection to
    // send the FIN.
    c.stack->wake_runner_for(conn_);
    return base::ok();
}

}  // namespace corvanta::netstack

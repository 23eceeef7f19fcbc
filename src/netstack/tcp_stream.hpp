// One accepted TCP connection, the application's side of it.
//
// Full duplex: one read and one write-side call may be outstanding at the
// same time (from one strand). Data written is queued for the stack at once;
// `shutdown` sends FIN after the queued data. Destroying the stream also
// closes it with FIN after the queued data, never with a reset; what the
// peer still sends is then read and discarded. Only `abort` resets it.
// Waiting calls honour the cancellation of the awaiting coroutine.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/function_ref.hpp"
#include "base/ip_addr.hpp"
#include "base/result.hpp"

namespace corvanta::netstack {

namespace detail {
struct ConnState;
}

class TcpStream {
public:
    TcpStream(std::shared_ptr<detail::ConnState> conn, base::SocketAddr local, base::SocketAddr remote);
    TcpStream(TcpStream&&) noexcept = default;
    TcpStream& operator=(TcpStream&&) noexcept;
    ~TcpStream();

    // Up to buf.size() octets; 0 at end of stream. An error when the
    // connection was reset or the stack ended.
    asio::awaitable<base::Result<std::size_t>> read(std::span<std::byte> buf);
    // Queues up to data.size() octets (waiting while the queue is full) and
    // yields how many it took.
    asio::awaitable<base::Result<std::size_t>> write(std::span<const std::byte> data);
    // No more writes: the FIN follows the queued data.
    base::VoidResult shutdown();
    // Lets the stream go with a reset (RST) instead of a FIN, dropping what
    // is queued: the application learns at once that its connection was
    // refused, rather than take it for an empty answer. The stream is empty
    // afterwards.
    void abort();
    // Calls `ready` on `executor` once a read would not wait (data, the end
    // of stream or the connection's end), without taking anything: a quiet
    // connection waits so with no buffer and no coroutine. One such wait at
    // a time (not beside a read); cancel_wait_readable ends it with
    // operation_aborted.
    void wait_readable(const asio::any_io_executor& executor, std::function<void(std::error_code)> ready);
    void cancel_wait_readable();

    // The queues reached in place, for a relay that moves octets between
    // them and a socket without a buffer of its own. The callback runs under
    // the connection's lock with up to two ranges, in order, and must not
    // wait (a non-blocking send or receive); it returns how many octets it
    // moved. Wake-ups, counting and errors are those of read and write.
    using Drain = base::FunctionRef<std::size_t(std::span<const std::span<const std::byte>>)>;
    using Fill = base::FunctionRef<std::size_t(std::span<const std::span<std::byte>>)>;
    // Offers the received octets to `drain` and consumes what it took. No
    // value: nothing received yet (wait_readable). 0 without a call of
    // `drain`: end of stream.
    std::optional<base::Result<std::size_t>> read_in_place(Drain drain);
    // Offers up to `max` octets of free queue to `fill` and queues what it
    // wrote; no more than the queue's array has free while it has any, so a
    // queue grows only once what it holds is full. No value: the queue has
    // no room yet (wait_writable).
    std::optional<base::Result<std::size_t>> write_in_place(Fill fill, std::size_t max);
    // Until the write queue has room (or the connection ended).
    asio::awaitable<base::VoidResult> wait_writable();
    // Something that ends the connection from the application's side while
    // another holds the stream: its reads and writes then fail with
    // `reason` (a fixed text), and whoever waits on it wakes. The stack
    // closes it once the stream is let go, with a reset when `with_reset`
    // (as `abort`: the application learns it was refused). Harmless after
    // the connection ended.
    std::function<void()> closer(const char* reason, bool with_reset = false) const;

    // Told of every read that moved n > 0 octets and every write that took
    // n > 0, before that call completes: a stream can be counted without a
    // coroutine of its own around each call. The observer must outlive the
    // stream's calls; set it before the first one.
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void on_read(std::size_t n) = 0;
        virtual void on_written(std::size_t n) = 0;
    };
    void observe(Observer* observer) { observer_ = observer; }

    // The application's end of the connection.
    const base::SocketAddr& local_addr() const { return local_; }
    // The destination the application dialled.
    const base::SocketAddr& remote_addr() const { return remote_; }

private:
    void release();
    void let_go(bool with_reset);
    // A read or write that can complete at once (no value: it must wait).
    std::optional<base::Result<std::size_t>> try_read(std::span<std::byte> buf);
    std::optional<base::Result<std::size_t>> try_write(std::span<const std::byte> data);

    std::shared_ptr<detail::ConnState> conn_;
    base::SocketAddr local_;
    base::SocketAddr remote_;
    Observer* observer_ = nullptr;
};

}  // namespace corvanta::netstack

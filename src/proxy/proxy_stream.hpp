// The client side of one flow, as an outbound sees it.
//
// The traffic engine hands in its counting stream, the agent its accepted TCP
// connection. Implementations follow the rules of an Asio socket:
//  - one read and one write-side operation (write, write_vectored, flush or
//    shutdown) may be outstanding at the same time; calls of one kind never
//    overlap;
//  - every operation honours terminal cancellation of the awaiting coroutine
//    (the relay cancels the other direction when one fails, and must not
//    wait for ever on a client that stays silent);
//  - destroying the object closes the stream (no readiness wait may be
//    pending then).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/function_ref.hpp"
#include "base/result.hpp"

namespace corvanta::proxy {

using ReadBuffer = std::span<std::byte>;
using WriteBuffer = std::span<const std::byte>;

// A client's byte queues reached in place (the captured connection's
// stream): the relay moves octets between them and its upstream socket with
// one non-blocking call, through no buffer of its own. The callbacks run
// under the queues' lock with up to two ranges, in order, must not wait, and
// return how many octets they moved. Counting and wake-ups are the stream's,
// as for read and write.
class QueueAccess {
public:
    using Drain = base::FunctionRef<std::size_t(std::span<const WriteBuffer>)>;
    using Fill = base::FunctionRef<std::size_t(std::span<const ReadBuffer>)>;
    // Offers the received octets to `drain` and consumes what it took. No
    // value: nothing received yet (wait_readable). 0 without a call of
    // `drain`: end of stream.
    virtual std::optional<base::Result<std::size_t>> read_in_place(Drain drain) = 0;
    // Offers up to `max` octets of free queue (maybe fewer) to `fill` and
    // queues what it wrote. No value: no room yet (wait_writable).
    virtual std::optional<base::Result<std::size_t>> write_in_place(Fill fill, std::size_t max) = 0;
    // Until write_in_place has room (or the stream ended).
    virtual asio::awaitable<base::Result<void>> wait_writable() = 0;

protected:
    ~QueueAccess() = default;
};

class ProxyStream {
public:
    virtual ~ProxyStream() = default;

    // Fills up to buf.size() bytes; 0 means end of stream.
    virtual asio::awaitable<base::Result<std::size_t>> read(ReadBuffer buf) = 0;
    // Accepts up to data.size() bytes and yields how many it took.
    virtual asio::awaitable<base::Result<std::size_t>> write(WriteBuffer data) = 0;
    // Pushes out bytes the stream still buffers.
    virtual asio::awaitable<base::Result<void>> flush() = 0;
    // Closes the write direction (the peer reads end of stream).
    virtual asio::awaitable<base::Result<void>> shutdown() = 0;
    // Writes from several buffers; the default writes the first non-empty one.
    virtual asio::awaitable<base::Result<std::size_t>> write_vectored(std::span<const WriteBuffer> bufs);
    // Whether write_vectored does better than one write per buffer.
    virtual bool is_write_vectored() const { return false; }

    // Calls `ready` on `executor` once a read would not wait (data, the end
    // of the stream or an error are there), without taking anything; where
    // the stream cannot tell, at once (its read then waits). The relay waits
    // so on a quiet client: no buffer and no coroutine are held meanwhile.
    // One such wait at a time, beside a write; cancel_wait_readable ends it
    // with operation_aborted.
    using ReadyHandler = std::function<void(std::error_code)>;
    virtual void wait_readable(const asio::any_io_executor& executor, ReadyHandler ready);
    virtual void cancel_wait_readable() {}

    // The queues in place, where the stream has them and they may be used
    // now (asked again for each burst); else the relay copies through read
    // and write.
    virtual QueueAccess* queues() { return nullptr; }

    // The relay tells that one direction of the flow has ended and the
    // other has moved nothing for a while, and how to end the relay
    // (`close`, any thread): a stream that holds a share of a scarce
    // resource for the flow may have it ended early when that runs short.
    // Told again after each `half_closed_busy`; the default ignores it.
    virtual void half_closed(std::function<void()> close) { (void)close; }
    // The direction still open moves again: the relay is not to be ended
    // early until told so again.
    virtual void half_closed_busy() {}
    // Ends the stream with a reset, dropping what it holds: the peer
    // learns that its connection was cut, not ended. Nothing may be
    // pending on it; it is let go right after. The default closes it as
    // destruction does.
    virtual void abort() {}
};

}  // namespace corvanta::proxy

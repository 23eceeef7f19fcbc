#include "proxy/relay.hpp"

#include <array>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/asio_await.hpp"
#include "base/async_handler.hpp"
#include "base/flow_strand.hpp"
#include "proxy/socket_io.hpp"

namespace corvanta::proxy {
namespace {

using asio::ip::tcp;
using base::io_error;

// As much as a TUN read or write with offloads moves at once: bulk data then
// costs one read and one write per 64 KB.
constexpr std::size_t kBufferSize = 64 * 1024;
// What a burst reads into first. Most bursts of most connections (a request,
// an answer, a keep-alive) are small: the large buffer is taken only once a
// read fills this one, so that thousands of connections waking at once do
// not each take 64 KB from the allocator, which keeps what it gave out.
constexpr std::size_t kFirstReadSize = 2048;

// A burst's buffer: small at first, large once the data is more.
class BurstBuffer {
public:
    std::span<std::byte> get() {
        if (large_) return {large_.get(), kBufferSize};
        return small_;
    }
    // After a read of `n` octets into get(): a full small buffer means more
    // is coming.
    void after_read(std::size_t n) {
        if (!large_ && n == small_.size()) large_.reset(new std::byte[kBufferSize]);
    }

private:
    std::array<std::byte, kFirstReadSize> small_;
    std::unique_ptr<std::byte[]> large_;
};

enum Direction : int { kUpload = 0, kDownload = 1 };

// How a burst of one direction ended: its source has nothing more for now
// (the direction waits again), or the direction is over (end of stream, or
// an error).
struct BurstEnd {
    bool over = false;
    std::optional<base::Error> error;
};

// One non-blocking send or receive on the upstream socket over the ranges
// a client's queue offers: how much it was offered, and how it failed.
struct SocketCall {
    tcp::socket& socket;
    std::size_t offered = 0;
    std::error_code ec;

    std::size_t operator()(std::span<const WriteBuffer> ranges) {
        offered = total(ranges);
        return send_now(socket, ranges, ec);
    }
    std::size_t operator()(std::span<const ReadBuffer> ranges) {
        offered = total(ranges);
        return receive_now(socket, ranges, ec);
    }
    template <class Range>
    static std::size_t total(std::span<const Range> ranges) {
        std::size_t n = 0;
        for (const auto& r : ranges) n += r.size();
        return n;
    }
};

// One relay between a flow's client and its upstream connection, on the
// flow's strand.
//
// A direction is a wait or a burst. While its source is quiet it waits for
// readiness with a plain handler (client: ProxyStream::wait_readable;
// upstream: the socket's wait): an idle connection holds no coroutine and
// no buffer, only the two small pending waits. Once its source is readable a
// coroutine moves what is there through a 64 KB buffer, the writes waiting
// as long as the other side needs, and ends when the source runs dry; the
// direction then waits again. When one direction ends with an error, the
// other is cancelled; once both are over, the caller's completion runs.
class Relay : public std::enable_shared_from_this<Relay> {
public:
    Relay(std::unique_ptr<ProxyStream> client, tcp::socket upstream, asio::any_io_executor strand,
          HalfCloseTimes times)
        : client_(std::move(client)), upstream_(std::move(upstream)), strand_(std::move(strand)), times_(times) {
        const auto now = Clock::now();
        state_[kUpload].quiet_since = now;
        state_[kDownload].quiet_since = now;
    }

    // `caller_slot`: the cancellation slot of a caller that waits (cleared
    // when the relay is over), if any.
    void start(RelayDone done, asio::cancellation_slot caller_slot = {}) {
        done_ = std::move(done);
        caller_slot_ = caller_slot;
        wait(kUpload);
        wait(kDownload);
    }
    // From the awaiting caller: both directions end.
    void cancel() {
        stop(kUpload);
        stop(kDownload);
    }

private:
    using Clock = std::chrono::steady_clock;

    struct State {
        std::uint64_t bytes = 0;
        std::uint64_t burst_mark = 0;  // `bytes` as the running burst began
        Clock::time_point quiet_since;   // the end of the last burst that moved any
        bool over = false;
        bool bursting = false;
        std::exception_ptr exception;
        std::optional<base::Error> error;
        // Ends the pending wait (upstream) or the running burst.
        asio::cancellation_signal cancel;
    };

    void wait(Direction d) {
        auto self = shared_from_this();
        auto ready = [self, d](std::error_code ec) { self->on_ready(d, ec); };
        if (d == kUpload) {
            client_->wait_readable(strand_, std::move(ready));
        } else {
            upstream_.async_wait(tcp::socket::wait_read,
                                 asio::bind_cancellation_slot(state_[d].cancel.slot(),
                                                              asio::bind_executor(strand_, std::move(ready))));
        }
    }

    void on_ready(Direction d, std::error_code ec) {
        if (ec) return over(d, nullptr, io_error(ec));
        if (stopping_) return over(d, nullptr, io_error(asio::error::operation_aborted));
        state_[d].bursting = true;
        state_[d].burst_mark = state_[d].bytes;
        if (offered_) {
            // Only the open direction bursts while offered.
            offered_ = false;
            client_->half_closed_busy();
            watch_idle();
        }
        auto self = shared_from_this();
        // A client whose queues the relay reaches in place needs no buffer.
        QueueAccess* queues = client_->queues();
        auto burst = d == kUpload ? (queues ? upload_in_place(self, *queues) : upload_burst(self))
                                  : (queues ? download_in_place(self, *queues) : download_burst(self));
        asio::co_spawn(strand_, std::move(burst),
                       asio::bind_cancellation_slot(state_[d].cancel.slot(),
                                                    [self, d](std::exception_ptr ex, BurstEnd end) {
                                                        self->after_burst(d, std::move(ex), std::move(end));
                                                    }));
    }

    void after_burst(Direction d, std::exception_ptr ex, BurstEnd end) {
        state_[d].bursting = false;
        if (state_[d].bytes != state_[d].burst_mark) state_[d].quiet_since = Clock::now();
        if (ex || end.error || end.over) return over(d, std::move(ex), std::move(end.error));
        if (stopping_) return over(d, nullptr, io_error(asio::error::operation_aborted));
        wait(d);
    }

    // The direction is over: note in which order, and cancel the other on a
    // failure.
    void over(Direction d, std::exception_ptr ex, std::optional<base::Error> error) {
        State& s = state_[d];
        if (half_closed_idle_ && d != done_first_) error = base::Error(kHalfCloseIdleMessage);
        if (reclaimed_ && d != done_first_) error = base::Error(kHalfCloseReclaimedMessage);
        const bool failed = ex || error;
        s.over = true;
        s.exception = std::move(ex);
        s.error = std::move(error);
        order_[done_count_++] = d;
        if (failed) stop(Direction(1 - d));
        if (done_count_ == 2) return finish();
        if (!failed) {
            done_first_ = d;
            watch_half_close();
            watch_idle();
        }
    }

    // One direction ended cleanly: once the other has been idle for
    // `times_.reclaim_after` (at once when it has been so already), whoever
    // keeps count of the flow's resources is told that it may end the
    // relay, when they run short, before its half-close limit; and told
    // again when the direction moves once more (on_ready). A direction in a
    // burst is not idle: a download that streams on is never offered.
    void watch_idle() {
        if (idle_watched_ || offered_ || done_count_ != 1) return;
        const State& open = state_[1 - done_first_];
        const auto now = Clock::now();
        const auto due = (open.bursting ? now : open.quiet_since) + times_.reclaim_after;
        if (!open.bursting && due <= now) return offer_half_closed();
        if (!idle_timer_) idle_timer_ = std::make_unique<asio::steady_timer>(strand_);
        idle_timer_->expires_at(due);
        idle_watched_ = true;
        idle_timer_->async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
            self->idle_watched_ = false;
            if (!ec) self->watch_idle();
        }));
    }

    void offer_half_closed() {
        offered_ = true;
        client_->half_closed([weak = weak_from_this(), strand = strand_] {
            asio::post(strand, [weak] {
                auto self = weak.lock();
                if (!self || self->done_count_ == 2) return;
                self->reclaimed_ = true;
                self->stop(Direction(1 - self->done_first_));
            });
        });
    }

    // One direction ended cleanly: the other must move something within
    // each `times_.limit`, or the relay ends.
    void watch_half_close() {
        const Direction other = Direction(1 - done_first_);
        const std::uint64_t mark = state_[other].bytes;
        if (!half_close_timer_) half_close_timer_ = std::make_unique<asio::steady_timer>(strand_);
        half_close_timer_->expires_after(times_.limit);
        half_close_timer_->async_wait(
            asio::bind_executor(strand_, [self = shared_from_this(), other, mark](std::error_code ec) {
                if (ec || self->state_[other].over) return;
                if (self->state_[other].bytes != mark) return self->watch_half_close();
                self->half_closed_idle_ = true;
                self->stop(other);
            }));
    }

    void stop(Direction d) {
        stopping_ = true;
        State& s = state_[d];
        if (s.over) return;
        if (!s.bursting && d == kUpload) {
            client_->cancel_wait_readable();
        } else {
            s.cancel.emit(asio::cancellation_type::terminal);
        }
    }

    static base::Error failure_of(const std::exception_ptr& ex, std::optional<base::Error>& error) {
        if (ex) {
            try {
                std::rethrow_exception(ex);
            } catch (const std::system_error& e) {
                return io_error(e.code());
            } catch (const std::exception& e) {
                return base::Error(e.what());
            }
        }
        return std::move(*error);
    }

    void finish() {
        State& up = state_[kUpload];
        State& down = state_[kDownload];
        base::Result<RelayCounts> result = RelayCounts{up.bytes, down.bytes};
        const bool up_failed = up.exception || up.error;
        const bool down_failed = down.exception || down.error;
        if (up_failed || down_failed) {
            // The first direction to end with a failure decides.
            const bool up_first = order_[0] == kUpload;
            if (up_failed && (up_first || !down_failed)) {
                result = failure_of(up.exception, up.error);
            } else {
                result = failure_of(down.exception, down.error);
            }
        }
        if (half_close_timer_) half_close_timer_->cancel();
        if (idle_timer_) idle_timer_->cancel();
        std::error_code ignored;
        // Cut by us, not ended by either side: both must learn it.
        if (half_closed_idle_ || reclaimed_) {
            upstream_.set_option(asio::socket_base::linger(true, 0), ignored);
            client_->abort();
        }
        upstream_.close(ignored);
        client_.reset();
        // The caller's cancellation no longer reaches a finished relay.
        if (caller_slot_.is_connected()) caller_slot_.clear();
        RelayDone done = std::move(done_);
        done(std::move(result));
    }

    // Client -> upstream while the client has data; at its end of stream the
    // upstream's write half is shut down.
    static asio::awaitable<BurstEnd> upload_burst(std::shared_ptr<Relay> self) {
        BurstBuffer buffer;
        for (;;) {
            const std::span<std::byte> buf = buffer.get();
            base::Result<std::size_t> n = co_await self->client_->read(buf);
            if (!n) co_return BurstEnd{true, std::move(n).error()};
            if (*n == 0) co_return self->end_upload();
            WriteBuffer pending(buf.data(), *n);
            while (!pending.empty()) {
                base::Result<std::size_t> written = co_await write_some_now(self->upstream_, pending);
                if (!written) co_return BurstEnd{true, std::move(written).error()};
                if (*written == 0) co_return BurstEnd{true, base::Error(kWriteZeroMessage)};
                pending = pending.subspan(*written);
            }
            self->state_[kUpload].bytes += *n;
            // A read that did not fill the buffer drained the client.
            if (*n < buf.size()) co_return BurstEnd{};
            buffer.after_read(*n);
        }
    }

    // The client's end of stream: the upstream's write half is shut down.
    BurstEnd end_upload() {
        std::error_code ec;
        upstream_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return BurstEnd{true, io_error(ec)};
        return BurstEnd{true, std::nullopt};
    }

    // The upstream's end of stream: the client's write direction is flushed
    // and shut down.
    static asio::awaitable<BurstEnd> end_download(ProxyStream& client) {
        base::Result<void> f = co_await client.flush();
        if (f) f = co_await client.shutdown();
        if (!f) co_return BurstEnd{true, std::move(f).error()};
        co_return BurstEnd{true, std::nullopt};
    }

    // upload_burst straight from the client's receive queue: each send
    // takes what the queue holds (both halves of its ring at once), and only
    // what the upstream took leaves the queue.
    static asio::awaitable<BurstEnd> upload_in_place(std::shared_ptr<Relay> self, QueueAccess& queues) {
        tcp::socket& upstream = self->upstream_;
        for (;;) {
            SocketCall send{upstream, 0, {}};
            std::optional<base::Result<std::size_t>> got = queues.read_in_place(send);
            if (!got) co_return BurstEnd{};  // the client is drained
            if (!*got) co_return BurstEnd{true, std::move(*got).error()};
            if (send.offered == 0) co_return self->end_upload();
            const std::size_t n = **got;
            self->state_[kUpload].bytes += n;
            if (!send.ec) {
                if (n == 0) co_return BurstEnd{true, base::Error(kWriteZeroMessage)};
                if (n == send.offered) co_return BurstEnd{};  // all it held went
                continue;
            }
            if (!would_block(send.ec)) co_return BurstEnd{true, io_error(send.ec)};
            auto [wait_ec] = co_await upstream.async_wait(tcp::socket::wait_write, base::use_tuple);
            if (wait_ec) co_return BurstEnd{true, io_error(wait_ec)};
        }
    }

    // download_burst straight into the client's send queue: each receive
    // fills the free room the queue offers (both halves of its ring at once,
    // within what the client may hold; a queue on its small array offers no
    // more than that array, so a short answer takes nothing larger).
    static asio::awaitable<BurstEnd> download_in_place(std::shared_ptr<Relay> self, QueueAccess& queues) {
        tcp::socket& upstream = self->upstream_;
        ProxyStream& client = *self->client_;
        for (;;) {
            SocketCall receive{upstream, 0, {}};
            std::optional<base::Result<std::size_t>> put =
                queues.write_in_place(receive, std::numeric_limits<std::size_t>::max());
            if (!put) {
                base::Result<void> room = co_await queues.wait_writable();
                if (!room) co_return BurstEnd{true, std::move(room).error()};
                continue;
            }
            if (!*put) co_return BurstEnd{true, std::move(*put).error()};
            if (receive.ec == asio::error::eof) co_return co_await end_download(client);
            if (would_block(receive.ec)) co_return BurstEnd{};  // nothing more for now
            if (receive.ec) co_return BurstEnd{true, io_error(receive.ec)};
            const std::size_t n = **put;
            self->state_[kDownload].bytes += n;
            // As download_burst: with nothing more ready, what the client
            // holds goes out.
            std::error_code avail_ec;
            const bool more = n == receive.offered && upstream.available(avail_ec) > 0;
            if (!more) {
                base::Result<void> f = co_await client.flush();
                if (!f) co_return BurstEnd{true, std::move(f).error()};
            }
        }
    }

    // Upstream -> client while the upstream has data, flushing the client
    // when it has nothing more ready; at its end of stream the client's
    // write direction is flushed and shut down.
    static asio::awaitable<BurstEnd> download_burst(std::shared_ptr<Relay> self) {
        BurstBuffer buffer;
        ProxyStream& client = *self->client_;
        for (;;) {
            const std::span<std::byte> buf = buffer.get();
            auto got = try_read_some(self->upstream_, buf);
            if (!got) co_return BurstEnd{};  // nothing more for now
            if (!*got) co_return BurstEnd{true, std::move(*got).error()};
            const std::size_t n = **got;
            if (n == 0) co_return co_await end_download(client);
            WriteBuffer data(buf.data(), n);
            while (!data.empty()) {
                base::Result<std::size_t> w = co_await client.write(data);
                if (!w) co_return BurstEnd{true, std::move(w).error()};
                if (*w == 0) co_return BurstEnd{true, base::Error(kWriteZeroMessage)};
                data = data.subspan(*w);
            }
            self->state_[kDownload].bytes += n;
            // A short read drained the upstream's receive queue; after a full
            // one, ask. With nothing more, what the client holds goes out.
            std::error_code avail_ec;
            const bool more = n == buf.size() && self->upstream_.available(avail_ec) > 0;
            if (!more) {
                base::Result<void> f = co_await client.flush();
                if (!f) co_return BurstEnd{true, std::move(f).error()};
            }
            buffer.after_read(n);
        }
    }

    std::unique_ptr<ProxyStream> client_;
    tcp::socket upstream_;
    asio::any_io_executor strand_;
    State state_[2];
    Direction order_[2] = {kUpload, kDownload};
    HalfCloseTimes times_;
    // Made only once a direction has ended: an idle connection should not
    // carry a timer all its life.
    std::unique_ptr<asio::steady_timer> half_close_timer_;
    std::unique_ptr<asio::steady_timer> idle_timer_;
    Direction done_first_ = kUpload;
    bool half_closed_idle_ = false;
    bool idle_watched_ = false;  // idle_timer_ waits
    bool offered_ = false;       // the client was told it may end the relay
    bool reclaimed_ = false;
    int done_count_ = 0;
    bool stopping_ = false;
    RelayDone done_;
    asio::cancellation_slot caller_slot_;
};

}  // namespace

void start_relay(std::unique_ptr<ProxyStream> client, tcp::socket upstream, const asio::any_io_executor& executor,
                 RelayDone done, HalfCloseTimes times) {
    // Both directions run on one strand: they share the client stream, and
    // the executor may be a multi-threaded pool. A flow that runs on its own
    // strand already lends it.
    auto strand = base::flow_strand_of(executor);
    auto relay = std::make_shared<Relay>(std::move(client), std::move(upstream), strand, times);
    asio::dispatch(strand, [relay, done = std::move(done)]() mutable { relay->start(std::move(done)); });
}

asio::awaitable<base::Result<RelayCounts>> relay_both_ways(std::unique_ptr<ProxyStream> client, tcp::socket upstream,
                                                          HalfCloseTimes times) {
    // Not a coroutine: the caller's coroutine waits for the relay's
    // completion, and nothing of a frame of its own is held meanwhile.
    auto initiation = [times](auto handler, std::unique_ptr<ProxyStream> client, tcp::socket upstream) {
        auto strand = base::flow_strand_of(asio::get_associated_executor(handler, upstream.get_executor()));
        auto relay = std::make_shared<Relay>(std::move(client), std::move(upstream), strand, times);
        // A cancelled relay cancels both directions (on their strand).
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([relay, strand](asio::cancellation_type_t) {
                asio::dispatch(strand, [relay] { relay->cancel(); });
            });
        }
        // The waiting handler resumes its coroutine on its own executor.
        auto waiter = std::make_shared<base::ErasedHandler<base::Result<RelayCounts>>>(std::move(handler));
        RelayDone done = [waiter](base::Result<RelayCounts> result) { waiter->complete(std::move(result)); };
        asio::dispatch(strand, [relay, slot, done = std::move(done)]() mutable { relay->start(std::move(done), slot); });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(base::Result<RelayCounts>)>(
        std::move(initiation), asio::use_awaitable, std::move(client), std::move(upstream));
}

}  // namespace corvanta::proxy

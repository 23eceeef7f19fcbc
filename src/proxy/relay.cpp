#include "proxy/relay.hpp"

#include <array>
#include <memory>
#include <optional>
#include <span>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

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
// One direction's buffer. An idle connection waits in a read for most of
// its life: it does so with a small buffer inside the coroutine frame (or
// none, where it can wait for readiness without reading), and the full
// 64 KB buffer is allocated when data flows and released when the source
// has nothing more ready.
template <std::size_t QuietSize>
class RelayBuffer {
public:
    std::span<std::byte> get() {
        if (big_) return {big_.get(), kBufferSize};
        return quiet_;
    }
    bool flowing() const { return big_ != nullptr; }
    void flow() {
        if (!big_) big_.reset(new std::byte[kBufferSize]);
    }
    // After the bytes of a read have been passed on: `more` says the source
    // has, or probably has, more ready at once.
    void after_read(bool more) {
        if (more) {
            flow();
        } else {
            big_.reset();
        }
    }

private:
    std::array<std::byte, QuietSize> quiet_;
    std::unique_ptr<std::byte[]> big_;
};

struct RelayEnds {
    RelayEnds(std::unique_ptr<ProxyStream> c, tcp::socket u) : client(std::move(c)), upstream(std::move(u)) {}
    std::unique_ptr<ProxyStream> client;
    tcp::socket upstream;
};

// What one direction ends with (co_spawn needs a default-constructible value).
struct DirectionResult {
    DirectionResult() = default;
    DirectionResult(std::uint64_t n) : bytes(n) {}
    DirectionResult(base::Error e) : error(std::move(e)) {}
    explicit operator bool() const { return !error; }
    std::uint64_t bytes = 0;
    std::optional<base::Error> error;
};

// Passes bytes read from the client on to the upstream. (The steps after a
// read live in coroutines of their own, whose frames exist only while they
// run: a direction's own frame is held for as long as it waits.)
asio::awaitable<base::Result<void>> write_all_to_upstream(tcp::socket& upstream, WriteBuffer pending) {
    while (!pending.empty()) {
        auto written = co_await write_some_now(upstream, pending);
        if (!written) co_return std::move(written).error();
        if (*written == 0) co_return base::Error(kWriteZeroMessage);
        pending = pending.subspan(*written);
    }
    co_return base::ok();
}

asio::awaitable<DirectionResult> copy_upload(std::shared_ptr<RelayEnds> ends) {
    // The client stream can only be waited on by reading it.
    RelayBuffer<64> buffer;
    std::uint64_t total = 0;
    for (;;) {
        const std::span<std::byte> buf = buffer.get();
        base::Result<std::size_t> n = co_await ends->client->read(buf);
        if (!n) co_return DirectionResult(std::move(n).error());
        if (*n == 0) break;
        base::Result<void> w = co_await write_all_to_upstream(ends->upstream, WriteBuffer(buf.data(), *n));
        if (!w) co_return DirectionResult(std::move(w).error());
        total += *n;
        // A read that filled the buffer suggests more is waiting.
        buffer.after_read(*n == buf.size());
    }
    // Pass the client's end of stream on to the upstream.
    std::error_code ec;
    ends->upstream.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return io_error(ec);
    co_return total;
}

asio::awaitable<base::Result<void>> write_all_to_client(ProxyStream& client, WriteBuffer data) {
    while (!data.empty()) {
        auto n = co_await client.write(data);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return base::Error(kWriteZeroMessage);
        data = data.subspan(*n);
    }
    co_return base::ok();
}

// Hands bytes read from the upstream to the client, flushing when the
// upstream has nothing more ready right now.
asio::awaitable<base::Result<void>> deliver_to_client(RelayEnds& ends, WriteBuffer data, bool more) {
    auto w = co_await write_all_to_client(*ends.client, data);
    if (!w) co_return w;
    if (more) co_return base::ok();
    co_return co_await ends.client->flush();
}

// The upstream's end of stream, passed on to the client after the rest.
asio::awaitable<base::Result<void>> finish_download(RelayEnds& ends) {
    auto f = co_await ends.client->flush();
    if (!f) co_return f;
    co_return co_await ends.client->shutdown();
}

asio::awaitable<DirectionResult> copy_download(std::shared_ptr<RelayEnds> ends) {
    // The upstream socket is waited on for readiness, with no buffer held.
    RelayBuffer<0> buffer;
    std::uint64_t total = 0;
    for (;;) {
        // The wait and the read are here, not in a coroutine of their own:
        // an idle connection waits in this loop.
        if (!buffer.flowing()) {
            auto [wait_ec] = co_await ends->upstream.async_wait(asio::socket_base::wait_read, base::use_tuple);
            if (wait_ec) co_return DirectionResult(io_error(wait_ec));
            buffer.flow();
        }
        const std::span<std::byte> buf = buffer.get();
        auto got = try_read_some(ends->upstream, buf);
        if (!got) {
            buffer.after_read(false);  // nothing after all: quiet again
            continue;
        }
        if (!*got) co_return DirectionResult(std::move(*got).error());
        const std::size_t n = **got;
        if (n == 0) break;
        // Flush when the upstream has nothing more ready: a short read means
        // its receive queue was drained; after a full one, ask.
        std::error_code avail_ec;
        const bool more = n == buf.size() && ends->upstream.available(avail_ec) > 0;
        base::Result<void> d = co_await deliver_to_client(*ends, WriteBuffer(buf.data(), n), more);
        if (!d) co_return DirectionResult(std::move(d).error());
        total += n;
        buffer.after_read(n == buf.size());
    }
    base::Result<void> f = co_await finish_download(*ends);
    if (!f) co_return DirectionResult(std::move(f).error());
    co_return total;
}

// Waits for both directions of one relay, on its strand: remembers how and
// in which order each ended, cancels the other direction as soon as one
// fails, and resumes the relay once both are done. (A hand-made join: a
// parallel group's state would stay with every idle connection.)
struct RelayJoin {
    asio::cancellation_signal cancel[2];
    std::exception_ptr exception[2];
    DirectionResult result[2];
    int order[2] = {-1, -1};
    int done = 0;
    base::ErasedHandler<> waiter;

    auto completion(int direction, const std::shared_ptr<RelayJoin>& self) {
        return asio::bind_cancellation_slot(cancel[direction].slot(),
                                            [self, direction](std::exception_ptr ex, DirectionResult r) {
                                                self->finish(direction, std::move(ex), std::move(r));
                                            });
    }
    void finish(int direction, std::exception_ptr ex, DirectionResult r) {
        const bool failed = ex || !r;
        exception[direction] = std::move(ex);
        result[direction] = std::move(r);
        order[done++] = direction;
        if (failed && done < 2) cancel[1 - direction].emit(asio::cancellation_type::terminal);
        if (done == 2 && waiter) waiter.complete();
    }
};

base::Error failure_of(const std::exception_ptr& ex, DirectionResult& r) {
    if (ex) {
        try {
            std::rethrow_exception(ex);
        } catch (const std::system_error& e) {
            return io_error(e.code());
        } catch (const std::exception& e) {
            return base::Error(e.what());
        }
    }
    return std::move(*r.error);
}

}  // namespace

asio::awaitable<base::Result<RelayCounts>> relay_both_ways(std::unique_ptr<ProxyStream> client, tcp::socket upstream) {
    auto ends = std::make_shared<RelayEnds>(std::move(client), std::move(upstream));
    // Both directions run on one strand: they share the client stream, and
    // the caller's executor may be a multi-threaded pool. A flow that runs
    // on its own strand already lends it.
    auto strand = base::flow_strand_of(co_await asio::this_coro::executor);
    auto join = std::make_shared<RelayJoin>();
    asio::co_spawn(strand, copy_upload(ends), join->completion(0, join));
    asio::co_spawn(strand, copy_download(ends), join->completion(1, join));
    // (A named initiation: g++ 12 destroys the captures of a lambda
    // temporary inside a co_await expression twice.)
    auto wait_for_both = [join, strand](auto handler) {
        // A cancelled relay cancels both directions (on their strand).
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([join, strand](asio::cancellation_type_t type) {
                asio::dispatch(strand, [join, type] {
                    for (auto& c : join->cancel) c.emit(type);
                });
            });
        }
        // On the strand, where the directions end.
        asio::dispatch(strand, [join, h = std::move(handler)]() mutable {
            if (join->done == 2) {
                base::ErasedHandler<>(std::move(h)).complete();
            } else {
                join->waiter = base::ErasedHandler<>(std::move(h));
            }
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(wait_for_both),
                                                                         asio::use_awaitable);

    base::Result<RelayCounts> result = RelayCounts{};
    DirectionResult& up = join->result[0];
    DirectionResult& down = join->result[1];
    const bool up_failed = join->exception[0] || !up;
    const bool down_failed = join->exception[1] || !down;
    if (up_failed || down_failed) {
        // The first direction to complete with a failure decides.
        const bool up_first = join->order[0] == 0;
        if (up_failed && (up_first || !down_failed)) {
            result = failure_of(join->exception[0], up);
        } else {
            result = failure_of(join->exception[1], down);
        }
    } else {
        result = RelayCounts{up.bytes, down.bytes};
    }
    std::error_code ignored;
    ends->upstream.close(ignored);
    ends->client.reset();
    co_return result;
}

}  // namespace corvanta::proxy

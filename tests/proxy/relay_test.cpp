#include "proxy/relay.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "proxy/tcp_proxy_stream.hpp"
#include "stack/storage/ring_buffer.hpp"
#include "support/loopback.hpp"
#include "support/run_coroutine.hpp"

namespace corvanta::proxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// app <-> [flow | relay | upstream] <-> server
struct RelayRig {
    asio::io_context outside;  // the application's and the server's sockets (used blocking)
    asio::io_context relay_io;
    SocketPair client = make_socket_pair(outside, relay_io);
    SocketPair remote = make_socket_pair(relay_io, outside);  // .app: upstream end, .flow: server end
    tcp::socket& app() { return client.app; }
    tcp::socket& server() { return remote.flow; }

    std::future<base::Result<RelayCounts>> start() {
        auto fut = start_coroutine(relay_io, relay_both_ways(std::make_unique<TcpProxyStream>(std::move(client.flow)),
                                                             std::move(remote.app), times));
        runner = std::thread([this] { relay_io.run(); });
        return fut;
    }
    // The relay started without a waiting caller; the future gives what its
    // completion received (a second call would break the promise).
    std::future<base::Result<RelayCounts>> start_detached() {
        auto promise = std::make_shared<std::promise<base::Result<RelayCounts>>>();
        auto fut = promise->get_future();
        start_relay(std::make_unique<TcpProxyStream>(std::move(client.flow)), std::move(remote.app),
                    relay_io.get_executor(),
                    [promise](base::Result<RelayCounts> counts) { promise->set_value(std::move(counts)); },
                    times);
        runner = std::thread([this] { relay_io.run(); });
        return fut;
    }
    ~RelayRig() {
        if (runner.joinable()) runner.join();
    }
    std::thread runner;
    HalfCloseTimes times;
};

// The bytes up to the end of the stream, and how it ended (eof, or the
// error of a connection that was cut).
Bytes read_to_end(tcp::socket& s, std::error_code* end = nullptr) {
    Bytes out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        std::error_code ec;
        auto n = s.read_some(asio::buffer(buf), ec);
        if (ec) {
            if (end) *end = ec;
            break;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

// Whether a reader that has ended its own side sees a reset as one. Wine
// reads it as an end of stream, and then cannot show what the tests below
// look for at the socket.
bool resets_are_seen() {
    static const bool seen = [] {
        asio::io_context io;
        auto pair = make_socket_pair(io, io);
        pair.app.shutdown(tcp::socket::shutdown_send);
        pair.flow.set_option(asio::socket_base::linger(true, 0));
        pair.flow.close();
        std::error_code end;
        read_to_end(pair.app, &end);
        return end == asio::error::connection_reset;
    }();
    return seen;
}

TEST(Relay, CopiesMegabytesBothWaysAtOnceAndCounts) {
    RelayRig rig;
    auto done = rig.start();
    const Bytes up = make_payload(3 << 20, 1);
    const Bytes down = make_payload(2 << 20, 2);
    // The server sends its own payload while reading: both directions are
    // busy at the same time, so a relay that serialises them would stall.
    std::thread server([&] {
        std::thread send([&] {
            asio::write(rig.server(), asio::buffer(down));
            rig.server().shutdown(tcp::socket::shutdown_send);
        });
        Bytes got = read_to_end(rig.server());
        send.join();
        EXPECT_EQ(got, up);
    });
    auto seen = exchange(rig.app(), up);
    server.join();
    EXPECT_FALSE(seen.read_error);
    EXPECT_EQ(seen.received, down);
    auto counts = done.get();
    ASSERT_TRUE(counts) << counts.error().debug();
    EXPECT_EQ(counts->upload, up.size());
    EXPECT_EQ(counts->download, down.size());
}

// Awaited, or started to run by itself and report its end once when both
// directions are over: the relay is the same.
TEST(Relay, EndOfStreamPassesThroughInBothDirections) {
    for (const bool awaited : {true, false}) {
        SCOPED_TRACE(awaited ? "awaited" : "started");
        // A request-then-close client and a server that answers only after
        // it saw the end of the request, then ends its reply by closing.
        RelayRig rig;
        auto done = awaited ? rig.start() : rig.start_detached();
        const Bytes request = make_payload(300000, 3);
        const Bytes reply = make_payload(200000, 4);
        std::thread server([&] {
            Bytes got = read_to_end(rig.server());  // returns only once the FIN came through
            EXPECT_EQ(got, request);
            asio::write(rig.server(), asio::buffer(reply));
            rig.server().close();
        });
        auto seen = exchange(rig.app(), request);
        server.join();
        EXPECT_EQ(seen.received, reply);
        auto counts = done.get();
        ASSERT_TRUE(counts);
        EXPECT_EQ(counts->upload, request.size());
        EXPECT_EQ(counts->download, reply.size());
    }
}

TEST(Relay, SilentClientThatClosesStillGetsTheWholeReply) {
    RelayRig rig;
    auto done = rig.start();
    const Bytes reply = make_payload(1 << 20, 5);
    rig.app().shutdown(tcp::socket::shutdown_send);  // sends nothing at all
    std::thread server([&] {
        EXPECT_TRUE(read_to_end(rig.server()).empty());
        asio::write(rig.server(), asio::buffer(reply));
        rig.server().shutdown(tcp::socket::shutdown_send);
    });
    Bytes got = read_to_end(rig.app());
    server.join();
    EXPECT_EQ(got, reply);
    auto counts = done.get();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->upload, 0u);
    EXPECT_EQ(counts->download, reply.size());
}

TEST(Relay, UpstreamResetEndsTheRelayAndClosesASilentClient) {
    RelayRig rig;
    auto done = rig.start();
    // The client stays silent with its stream open; only the upstream fails.
    rig.server().set_option(asio::socket_base::linger(true, 0));
    rig.server().close();  // RST
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "relay kept waiting on the silent client";
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("os error"), std::string::npos) << result.error().debug();
    // The client stream was closed: the application reads end of stream.
    std::error_code ec;
    std::array<std::uint8_t, 16> buf;
    rig.app().read_some(asio::buffer(buf), ec);
    EXPECT_TRUE(ec);
}

// The server ends its reply, the application reads it and its end but
// never answers with its own: the relay must not keep the upstream socket
// (in CLOSE-WAIT) for as long as the application stays.
TEST(Relay, AHalfClosedRelayEndsOnceTheOpenDirectionStalls) {
    for (const bool awaited : {true, false}) {
        SCOPED_TRACE(awaited ? "awaited" : "started");
        RelayRig rig;
        rig.times.limit = 200ms;
        auto done = awaited ? rig.start() : rig.start_detached();
        const Bytes reply = make_payload(100000, 7);
        asio::write(rig.server(), asio::buffer(reply));
        rig.server().shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(read_to_end(rig.app()), reply);
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the half-closed relay is held";
        auto result = done.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), kHalfCloseIdleMessage);
        // Cut, not ended: the server must not take the application's
        // silence for its whole request.
        std::error_code end;
        EXPECT_TRUE(read_to_end(rig.server(), &end).empty());
        if (resets_are_seen()) EXPECT_EQ(end, asio::error::connection_reset);
    }
}

// A client stream that hands on how to end its relay, as the engine's
// counted stream hands it to the descriptor budget: it records when the
// relay says it may be ended and when it is busy again.
class HalfClosingStream final : public ProxyStream {
public:
    struct Told {
        std::mutex mu;
        std::vector<std::string> events;  // "idle", "busy", "abort"
        std::function<void()> close;
        std::size_t count() {
            std::lock_guard g(mu);
            return events.size();
        }
    };
    HalfClosingStream(tcp::socket s, std::shared_ptr<Told> told) : inner_(std::move(s)), told_(std::move(told)) {}
    asio::awaitable<base::Result<std::size_t>> read(ReadBuffer buf) override { return inner_.read(buf); }
    asio::awaitable<base::Result<std::size_t>> write(WriteBuffer data) override { return inner_.write(data); }
    asio::awaitable<base::Result<void>> flush() override { return inner_.flush(); }
    asio::awaitable<base::Result<void>> shutdown() override { return inner_.shutdown(); }
    void half_closed(std::function<void()> close) override {
        std::lock_guard g(told_->mu);
        told_->events.push_back("idle");
        told_->close = std::move(close);
    }
    void half_closed_busy() override {
        std::lock_guard g(told_->mu);
        told_->events.push_back("busy");
    }
    void abort() override {
        {
            std::lock_guard g(told_->mu);
            told_->events.push_back("abort");
        }
        inner_.abort();
    }

private:
    TcpProxyStream inner_;
    std::shared_ptr<Told> told_;
};

// The relay of `rig`, its client stream telling `told`.
std::future<base::Result<RelayCounts>> start_telling(RelayRig& rig, std::shared_ptr<HalfClosingStream::Told> told) {
    auto done = start_coroutine(rig.relay_io,
                                relay_both_ways(std::make_unique<HalfClosingStream>(std::move(rig.client.flow), told),
                                                std::move(rig.remote.app), rig.times));
    rig.runner = std::thread([&rig] { rig.relay_io.run(); });
    return done;
}

// The same, once the application has ended its side and the server has
// seen that end, before anything else passed.
std::future<base::Result<RelayCounts>> start_half_closed(RelayRig& rig, std::shared_ptr<HalfClosingStream::Told> told) {
    auto done = start_telling(rig, std::move(told));
    rig.app().shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(read_to_end(rig.server()).empty());
    return done;
}

bool wait_for_events(HalfClosingStream::Told& told, std::size_t n) {
    for (int i = 0; i < 2000 && told.count() < n; ++i) std::this_thread::sleep_for(10ms);
    return told.count() >= n;
}

// An application that ends its own side and then downloads (the fault: its
// relay was offered as soon as its side ended, and a shortage of room cut
// the download, which then looked complete): a half-closed relay is offered
// only while its open direction is idle, withdrawn when that moves again.
TEST(Relay, AHalfClosedRelayIsOfferedOnlyWhileItsOpenDirectionIsIdle) {
    {
        SCOPED_TRACE("a download that streams on");
        RelayRig rig;
        rig.times.reclaim_after = 1h;
        auto told = std::make_shared<HalfClosingStream::Told>();
        auto done = start_half_closed(rig, told);
        const Bytes reply = make_payload(1 << 20, 8);
        asio::write(rig.server(), asio::buffer(reply));
        rig.server().shutdown(tcp::socket::shutdown_send);
        std::error_code end;
        EXPECT_EQ(read_to_end(rig.app(), &end), reply);
        EXPECT_EQ(end, asio::error::eof);
        ASSERT_TRUE(done.get());
        EXPECT_EQ(told->count(), 0u) << "offered while it moved";
    }
    {
        SCOPED_TRACE("a server that pauses");
        RelayRig rig;
        rig.times.reclaim_after = 20ms;
        auto told = std::make_shared<HalfClosingStream::Told>();
        auto done = start_half_closed(rig, told);
        ASSERT_TRUE(wait_for_events(*told, 1)) << "an idle half-closed relay was never offered";
        // It moves again: withdrawn, then offered again once idle.
        const Bytes more = make_payload(1000, 9);
        asio::write(rig.server(), asio::buffer(more));
        Bytes got(more.size());
        asio::read(rig.app(), asio::buffer(got));
        EXPECT_EQ(got, more);
        ASSERT_TRUE(wait_for_events(*told, 3));
        {
            std::lock_guard g(told->mu);
            EXPECT_EQ(told->events, (std::vector<std::string>{"idle", "busy", "idle"}));
        }
        rig.server().shutdown(tcp::socket::shutdown_send);
        EXPECT_TRUE(read_to_end(rig.app()).empty());
        EXPECT_TRUE(done.get()) << "ended by itself";
    }
}

// An application that closed toward a server that never does leaves a
// half-closed relay for as long as its limit (minutes): whoever is told of
// it may end it at once, and the application learns that it was cut.
TEST(Relay, AHalfClosedRelayEndedForRoomIsResetNotEnded) {
    RelayRig rig;
    rig.times.reclaim_after = 0s;
    auto told = std::make_shared<HalfClosingStream::Told>();
    auto done = start_telling(rig, told);
    const Bytes request = make_payload(1000, 3);
    asio::write(rig.app(), asio::buffer(request));
    rig.app().shutdown(tcp::socket::shutdown_send);
    Bytes got(request.size());
    asio::read(rig.server(), asio::buffer(got));
    EXPECT_EQ(got, request);
    ASSERT_TRUE(wait_for_events(*told, 1)) << "the relay never said it may be ended";
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "ended by itself";

    std::function<void()> close;
    {
        std::lock_guard g(told->mu);
        close = told->close;
    }
    close();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), kHalfCloseReclaimedMessage);
    EXPECT_TRUE(read_to_end(rig.server()).empty()) << "the upstream socket went";
    {
        std::lock_guard g(told->mu);
        EXPECT_EQ(told->events.back(), "abort") << "the client stream was not reset";
    }
    std::error_code app_end;
    EXPECT_TRUE(read_to_end(rig.app(), &app_end).empty());
    if (resets_are_seen())
        EXPECT_EQ(app_end, asio::error::connection_reset) << "the application must not take it for the whole reply";
}

// A client stream that holds written bytes until flushed, like a stream
// with a send buffer of its own.
class HoldingStream final : public ProxyStream {
public:
    explicit HoldingStream(tcp::socket s) : inner_(std::move(s)) {}
    asio::awaitable<base::Result<std::size_t>> read(ReadBuffer buf) override { return inner_.read(buf); }
    asio::awaitable<base::Result<std::size_t>> write(WriteBuffer data) override {
        held_.insert(held_.end(), data.begin(), data.end());
        co_return data.size();
    }
    asio::awaitable<base::Result<void>> flush() override {
        while (!held_.empty()) {
            auto n = co_await inner_.write(held_);
            if (!n) co_return std::move(n).error();
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_return base::ok();
    }
    asio::awaitable<base::Result<void>> shutdown() override { return inner_.shutdown(); }

private:
    TcpProxyStream inner_;
    std::vector<std::byte> held_;
};

TEST(Relay, FlushesTheClientWhenTheUpstreamPausesAfterAFullBuffer) {
    // The server sends exactly one buffer's worth and waits for an answer
    // that the application can only give after it has seen those bytes.
    asio::io_context outside, relay_io;
    auto client = make_socket_pair(outside, relay_io);
    auto remote = make_socket_pair(relay_io, outside);
    auto done = start_coroutine(relay_io, relay_both_ways(std::make_unique<HoldingStream>(std::move(client.flow)),
                                                          std::move(remote.app)));
    std::thread runner([&] { relay_io.run(); });
    const Bytes block = make_payload(64 * 1024, 6);
    std::thread server([&] {
        asio::write(remote.flow, asio::buffer(block));
        std::array<std::uint8_t, 1> answer{};
        std::error_code ec;
        asio::read(remote.flow, asio::buffer(answer), ec);
        remote.flow.close();
    });
    auto app = std::async(std::launch::async, [&] {
        Bytes got(block.size());
        std::error_code ec;
        asio::read(client.app, asio::buffer(got), ec);
        asio::write(client.app, asio::buffer("k", 1), ec);
        client.app.shutdown(tcp::socket::shutdown_send, ec);
        return got;
    });
    if (app.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the held bytes were never flushed";
        // Shut down (not close) to wake the threads blocked in reads.
        std::error_code ec;
        client.app.shutdown(tcp::socket::shutdown_both, ec);
        remote.flow.shutdown(tcp::socket::shutdown_both, ec);
    }
    EXPECT_EQ(app.get(), block);
    server.join();
    runner.join();
    EXPECT_TRUE(done.get());
}

// A client whose queues the relay reaches in place, as the captured
// connection's stream: two small rings of an odd size, refilled and emptied
// in steps that do not divide it, so that nearly every range the relay is
// offered wraps around a ring's end; every other fill finds no room and
// must wait. Its copying calls fail: the relay must not use them.
class QueuedClient final : public ProxyStream, private QueueAccess {
public:
    static constexpr std::size_t kRing = 1021;

    explicit QueuedClient(Bytes upload) : upload_(std::move(upload)) {}
    // What the relay delivered, once the client is let go.
    struct Seen {
        Bytes received;
        bool shut = false;
        bool copied = false;
    };
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    ~QueuedClient() override { take_delivered(tx_.len()); }

    asio::awaitable<base::Result<std::size_t>> read(ReadBuffer) override { return copied(); }
    asio::awaitable<base::Result<std::size_t>> write(WriteBuffer) override { return copied(); }
    asio::awaitable<base::Result<void>> flush() override { co_return base::ok(); }
    asio::awaitable<base::Result<void>> shutdown() override {
        seen->shut = true;
        co_return base::ok();
    }
    void wait_readable(const asio::any_io_executor& executor, ReadyHandler ready) override {
        asio::post(executor, [ready = std::move(ready)] { ready({}); });
    }
    QueueAccess* queues() override { return this; }

private:
    asio::awaitable<base::Result<std::size_t>> copied() {
        seen->copied = true;
        co_return base::Error("copied through a buffer");
    }
    std::optional<base::Result<std::size_t>> read_in_place(Drain drain) override {
        const std::size_t feed = std::min({std::size_t{700}, rx_.window(), upload_.size() - fed_});
        fed_ += rx_.write_unallocated(0, std::span(upload_).subspan(fed_, feed));
        rx_.enqueue_unallocated(feed);
        if (rx_.is_empty()) return base::Result<std::size_t>(std::size_t{0});  // all fed: end of stream
        const auto first = rx_.get_allocated(0, rx_.len());
        const auto second = rx_.get_allocated(first.size(), rx_.len());
        const std::array<WriteBuffer, 2> ranges{std::as_bytes(first), std::as_bytes(second)};
        const std::size_t n = drain(std::span(ranges.data(), second.empty() ? 1 : 2));
        rx_.dequeue_allocated(n);
        return base::Result<std::size_t>(n);
    }
    std::optional<base::Result<std::size_t>> write_in_place(Fill fill, std::size_t max) override {
        if ((++fills_ % 2) == 0) return std::nullopt;
        take_delivered(std::min<std::size_t>(tx_.len(), 600));
        const auto free = tx_.free_ranges(max);
        const std::array<ReadBuffer, 2> ranges{std::as_writable_bytes(free[0]), std::as_writable_bytes(free[1])};
        const std::size_t n = fill(std::span(ranges.data(), free[1].empty() ? 1 : 2));
        tx_.enqueue_unallocated(n);
        return base::Result<std::size_t>(n);
    }
    asio::awaitable<base::Result<void>> wait_writable() override { co_return base::ok(); }
    void take_delivered(std::size_t n) {
        std::vector<std::uint8_t> out(n);
        tx_.dequeue_slice(out);
        seen->received.insert(seen->received.end(), out.begin(), out.end());
    }

    Bytes upload_;
    std::size_t fed_ = 0;
    std::size_t fills_ = 0;
    brindle::RingBuffer<std::uint8_t> rx_{kRing};
    brindle::RingBuffer<std::uint8_t> tx_{kRing};
};

// Both directions at once through queues that wrap again and again, and an
// upstream socket with a small send buffer, so that sends move part of what
// they are offered (and the client's fills part of its room): every byte
// arrives once and in order, both ends of stream pass through, and the
// counts are the bytes moved.
TEST(Relay, MovesEveryByteInOrderBetweenAClientsQueuesAndTheUpstream) {
    asio::io_context outside, relay_io;
    auto remote = make_socket_pair(relay_io, outside);  // .app: upstream end, .flow: server end
    remote.app.set_option(asio::socket_base::send_buffer_size(4096));
    const Bytes up = make_payload(1 << 20, 11);
    const Bytes down = make_payload((1 << 20) + 333, 12);
    auto client = std::make_unique<QueuedClient>(up);
    auto seen = client->seen;
    auto done = start_coroutine(relay_io, relay_both_ways(std::move(client), std::move(remote.app)));
    std::thread runner([&] { relay_io.run(); });
    std::thread send([&] {
        asio::write(remote.flow, asio::buffer(down));
        remote.flow.shutdown(tcp::socket::shutdown_send);
    });
    const Bytes got = read_to_end(remote.flow);  // returns once the client's end came through
    send.join();
    runner.join();
    auto counts = done.get();
    ASSERT_TRUE(counts) << counts.error().debug();
    EXPECT_FALSE(seen->copied);
    EXPECT_TRUE(got == up) << "upload: bytes lost, repeated or out of order";
    EXPECT_TRUE(seen->received == down) << "download: bytes lost, repeated or out of order";
    EXPECT_TRUE(seen->shut);
    EXPECT_EQ(counts->upload, up.size());
    EXPECT_EQ(counts->download, down.size());
}

// A client stream that accepts nothing.
class StuckWriter final : public ProxyStream {
public:
    asio::awaitable<base::Result<std::size_t>> read(ReadBuffer) override {
        // Waits for ever (until cancelled) like a silent client.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return base::Error(ec ? "cancelled" : "an hour passed");
    }
    asio::awaitable<base::Result<std::size_t>> write(WriteBuffer) override { co_return std::size_t{0}; }
    asio::awaitable<base::Result<void>> flush() override { co_return base::ok(); }
    asio::awaitable<base::Result<void>> shutdown() override { co_return base::ok(); }
};

TEST(Relay, AWriteThatTakesNothingFails) {
    asio::io_context outside, relay_io;
    auto remote = make_socket_pair(relay_io, outside);
    auto fut = start_coroutine(relay_io, relay_both_ways(std::make_unique<StuckWriter>(), std::move(remote.app)));
    asio::write(remote.flow, asio::buffer("x", 1));
    relay_io.run();
    auto result = fut.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "write zero byte into writer");
}

}  // namespace
}  // namespace corvanta::proxy

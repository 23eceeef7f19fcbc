// The runner's passes, driven by hand with crafted segments: connection
// requests and their sockets, the hand-over to the listener, the byte
// queues of a stream, closing with FIN, and the reuse of a 4-tuple.
#include <set>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "netstack/runner_core.hpp"
#include "netstack/tcp_stream.hpp"
#include "segments.hpp"
#include "stack/iface/any_address.hpp"
#include "stack/storage/octet_pool.hpp"
#include "support/run_coroutine.hpp"

namespace corvanta::netstack {
namespace {

using brindle::TcpControl;
using testing::ep;
using testing::read_tcp;
using testing::run_coroutine;
using testing::seg;
using testing::Segment;
using testing::SeenSegment;
using testing::tcp_packet;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = std::make_unique<brindle::ManualClock>(brindle::Instant::from_secs(1000));
        clock = c.get();
        auto iface =
            std::make_unique<brindle::Interface>(brindle::any_address_device_caps(1500), 7, clock->now());
        ASSERT_FALSE(brindle::configure_any_address(*iface));
        core = std::make_unique<detail::RunnerCore>(shared, StackSettings{}, std::move(iface), std::move(c));
    }
    void TearDown() override { core->finish(); }

    void send(const brindle::IpEndpoint& src, const brindle::IpEndpoint& dst, const Segment& s) {
        std::lock_guard g(shared->mu);
        shared->inbound.push_back(base::IpPacket{tcp_packet(src, dst, s), {}});
    }
    // One pass of the loop, and the immediate next one that the loop makes
    // when a socket got something to send during the first.
    void pass() {
        for (int i = 0; i < 2; ++i) {
            core->take_inbound();
            core->poll(clock->now());
            core->service_sockets(clock->now());
            core->flush_output();
        }
    }
    // A pass with the idle sweep, as the loop makes it.
    void sweep_pass() {
        pass();
        core->release_idle_buffers(clock->now());
        (void)output();
    }
    std::vector<SeenSegment> output() {
        std::vector<SeenSegment> out;
        std::lock_guard g(shared->mu);
        for (auto& p : shared->outbound)
            if (auto s = read_tcp(p.bytes)) out.push_back(*s);
        shared->outbound.clear();
        return out;
    }
    bool runner_woken() {
        std::lock_guard g(shared->mu);
        return shared->wake_pending;
    }
    // SYN, SYN|ACK, ACK: returns the stack's initial sequence number + 1.
    std::uint32_t handshake(std::uint32_t client_isn) { return handshake_from(client, client_isn); }
    std::uint32_t handshake_from(const brindle::IpEndpoint& from, std::uint32_t client_isn) {
        send(from, server, seg(TcpControl::Syn, client_isn));
        pass();
        auto out = output();
        EXPECT_EQ(out.size(), 1u);
        if (out.empty()) return 0;
        EXPECT_EQ(out[0].control, TcpControl::Syn);
        EXPECT_EQ(out[0].ack, client_isn + 1);
        const std::uint32_t next = out[0].seq + 1;
        send(from, server, seg(TcpControl::None, client_isn + 1, next));
        pass();
        return next;
    }
    // The relay's side: writes `data` in chunks as the stream takes them,
    // counting what it took, on `io` (run by the test's steps).
    void write_in_background(TcpStream& stream, const std::vector<std::uint8_t>& data, std::size_t& taken,
                             bool& failed) {
        asio::co_spawn(
            io,
            [&stream, &data, &taken, &failed]() -> asio::awaitable<void> {
                while (taken < data.size()) {
                    const auto chunk =
                        std::span(data).subspan(taken, std::min<std::size_t>(65536, data.size() - taken));
                    auto n = co_await stream.write(std::as_bytes(chunk));
                    if (!n) {
                        failed = true;
                        co_return;
                    }
                    taken += *n;
                }
            },
            asio::detached);
    }
    std::optional<detail::AcceptedConn> take_accepted() {
        std::lock_guard g(shared->mu);
        if (shared->accepted.empty()) return std::nullopt;
        auto a = std::move(shared->accepted.front());
        shared->accepted.pop_front();
        return a;
    }

    const brindle::IpEndpoint client = ep(10, 255, 0, 2, 40000);
    const brindle::IpEndpoint server = ep(203, 0, 113, 7, 443);
    std::shared_ptr<detail::StackShared> shared = std::make_shared<detail::StackShared>();
    brindle::ManualClock* clock = nullptr;
    std::unique_ptr<detail::RunnerCore> core;
    asio::io_context io;
};

TEST_F(Runner, RetransmittedRequestMakesNoSecondSocketAndTheConnectionIsHandedOverEstablished) {
    send(client, server, seg(TcpControl::Syn, 1000));
    pass();
    auto first = output();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].src, server);
    EXPECT_EQ(first[0].dst, client);
    EXPECT_EQ(core->socket_count(), 1u);

    send(client, server, seg(TcpControl::Syn, 1000));
    core->take_inbound();
    EXPECT_EQ(core->socket_count(), 1u) << "a second listening socket for the same request";
    pass();
    EXPECT_EQ(core->socket_count(), 1u);
    for (const auto& s : output()) EXPECT_NE(s.control, TcpControl::Rst);
    EXPECT_FALSE(take_accepted()) << "handed over before the handshake completed";

    send(client, server, seg(TcpControl::None, 1001, first[0].seq + 1));
    pass();
    auto accepted = take_accepted();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->local.to_string(), "10.255.0.2:40000");
    EXPECT_EQ(accepted->remote.to_string(), "203.0.113.7:443");
}

TEST_F(Runner, ARequestThatNoSocketTakesLeavesNoListenerBehind) {
    // An ACK without a connection: answered with a reset, no socket made.
    send(client, server, seg(TcpControl::None, 5, 77));
    pass();
    EXPECT_EQ(core->socket_count(), 0u);
    // A request with a reset right after it: the listener goes back to
    // listening and is reaped instead of waiting for ever.
    send(client, server, seg(TcpControl::Syn, 1000));
    pass();
    ASSERT_EQ(core->socket_count(), 1u);
    send(client, server, seg(TcpControl::Rst, 1001));
    pass();
    EXPECT_EQ(core->socket_count(), 0u);
}

TEST_F(Runner, StreamBytesFlowBothWaysAndEveryApplicationActionWakesTheRunner) {
    const std::uint32_t isn1 = handshake(1000);
    auto a = take_accepted();
    ASSERT_TRUE(a);
    auto stream = std::make_unique<TcpStream>(a->conn, a->local, a->remote);

    // Written to an idle connection: the runner is woken and sends at once.
    EXPECT_FALSE(runner_woken());
    auto hello = bytes("hello");
    auto n = run_coroutine(io, stream->write(std::as_bytes(std::span(hello))));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5u);
    EXPECT_TRUE(runner_woken());
    pass();
    auto out = output();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload, hello);
    EXPECT_EQ(out[0].seq, isn1);

    send(client, server, seg(TcpControl::Psh, 1001, isn1 + 5, bytes("world")));
    pass();
    std::array<std::byte, 64> buf;
    auto got = run_coroutine(io, stream->read(buf));
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *got), "world");

    // Dropping the stream closes with FIN after the queued data, never RST.
    auto tail = bytes("tail");
    ASSERT_TRUE(run_coroutine(io, stream->write(std::as_bytes(std::span(tail)))));
    pass();
    (void)output();
    stream.reset();
    EXPECT_TRUE(runner_woken());
    clock->advance(brindle::Duration::from_millis(20));
    pass();
    bool fin = false;
    for (const auto& s : output()) {
        EXPECT_NE(s.control, TcpControl::Rst);
        fin = fin || s.control == TcpControl::Fin;
    }
    EXPECT_TRUE(fin);
}

// A connection refused by the application ends with a reset and nothing
// else: no FIN, none of what was queued, and its socket goes at once.
TEST_F(Runner, AnAbortedStreamResetsItsConnectionAndGivesTheSocketBack) {
    const std::uint32_t isn = handshake(1000);
    auto a = take_accepted();
    ASSERT_TRUE(a);
    TcpStream stream(a->conn, a->local, a->remote);
    send(client, server, seg(TcpControl::Psh, 1001, isn, bytes("request")));
    pass();
    (void)output();
    auto queued = bytes("never sent");
    ASSERT_TRUE(run_coroutine(io, stream.write(std::as_bytes(std::span(queued)))));

    stream.abort();
    EXPECT_TRUE(runner_woken());
    pass();
    const auto out = output();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].control, TcpControl::Rst);
    EXPECT_TRUE(out[0].payload.empty());
    pass();
    EXPECT_EQ(core->socket_count(), 0u);
    stream.abort();  // an empty stream: nothing more
    EXPECT_TRUE(output().empty());
}

// A busy connection keeps its queue arrays across refills; one that moved
// nothing for a whole sweep period gives them back.
TEST_F(Runner, AConnectionKeepsItsQueueArraysUntilItIdles) {
    const std::size_t in_use = brindle::OctetPool::arrays_in_use(detail::kConnQueueBytes);
    const std::uint32_t isn1 = handshake(1000);
    auto a = take_accepted();
    ASSERT_TRUE(a);
    TcpStream stream(a->conn, a->local, a->remote);
    std::uint32_t seq = 1001;
    std::vector<std::byte> buf(8192);
    // Two segments: more than a small array holds.
    auto refill = [&] {
        for (int i = 0; i < 2; ++i) {
            send(client, server, seg(TcpControl::Psh, seq, isn1, std::vector<std::uint8_t>(1400, 'd')));
            seq += 1400;
        }
        sweep_pass();
        std::size_t got = 0;
        while (got < 2800) {
            auto n = run_coroutine(io, stream.read(buf));
            ASSERT_TRUE(n);
            ASSERT_GT(*n, 0u);
            got += *n;
        }
    };
    refill();
    ASSERT_TRUE(a->conn->rx.has_storage()) << "a drained queue gave its full array back";
    const std::size_t held = brindle::OctetPool::arrays_in_use(detail::kConnQueueBytes);
    EXPECT_EQ(held, in_use + 1);
    // Refills within the idle period (the clock moves a little each time).
    for (int i = 0; i < 3; ++i) {
        clock->advance(brindle::Duration::from_millis(700));
        refill();
        EXPECT_TRUE(a->conn->rx.has_storage());
        EXPECT_EQ(brindle::OctetPool::arrays_in_use(detail::kConnQueueBytes), held);
    }
    // Idle: one whole sweep period without data, and the arrays go back.
    for (int i = 0; i < 3 && a->conn->rx.has_storage(); ++i) {
        clock->advance(brindle::Duration::from_millis(1100));
        sweep_pass();
    }
    EXPECT_FALSE(a->conn->rx.has_storage());
    EXPECT_EQ(brindle::OctetPool::arrays_in_use(detail::kConnQueueBytes), in_use);
    // And the connection goes on as before.
    refill();
}

TEST_F(Runner, ARequestForATupleInTimeWaitReplacesTheOldSocket) {
    const std::uint32_t isn1 = handshake(1000);
    auto a = take_accepted();
    ASSERT_TRUE(a);
    {
        TcpStream stream(a->conn, a->local, a->remote);  // dropped: FIN
    }
    pass();
    auto out = output();
    ASSERT_FALSE(out.empty());
    const std::uint32_t fin_seq = out.back().seq;
    EXPECT_EQ(out.back().control, TcpControl::Fin);
    // The client acknowledges the FIN and closes too: TIME-WAIT.
    send(client, server, seg(TcpControl::Fin, 1001, fin_seq + 1));
    pass();
    (void)output();
    ASSERT_EQ(core->socket_count(), 1u);
    (void)isn1;

    // The same 4-tuple again, with a new sequence number.
    send(client, server, seg(TcpControl::Syn, 900000));
    pass();
    out = output();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].control, TcpControl::Syn) << "the TIME-WAIT socket answered instead";
    EXPECT_EQ(out[0].ack, 900001u);
    EXPECT_EQ(core->socket_count(), 1u);
}

TEST_F(Runner, AWaitingReadEndsWhenItsCoroutineIsCancelled) {
    const std::uint32_t isn1 = handshake(1000);
    auto a = take_accepted();
    ASSERT_TRUE(a);
    TcpStream stream(a->conn, a->local, a->remote);
    asio::cancellation_signal cancel;
    std::optional<base::Result<std::size_t>> result;
    std::array<std::byte, 16> buf;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result.emplace(co_await stream.read(buf)); },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.restart();
    io.poll();
    EXPECT_FALSE(result) << "returned without data";
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    // The stream still works afterwards.
    send(client, server, seg(TcpControl::Psh, 1001, isn1, bytes("late")));
    pass();
    auto got = run_coroutine(io, stream.read(buf));
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *got), "late");
}

// An application that does not read holds the writer back once its
// connection's allowance is full, instead of the engine taking whatever the
// relay has; once it reads, it gets every byte in order, and the allowance
// grows while it keeps up.
TEST_F(Runner, ANonReadingApplicationHoldsTheWriterBackAndThenGetsEveryByteInOrder) {
    HeldBudget budget;
    core->use_budget(budget);
    const std::uint32_t isn1 = handshake(1000);
    auto a = take_accepted();
    ASSERT_TRUE(a);
    TcpStream stream(a->conn, a->local, a->remote);

    std::vector<std::uint8_t> data(2 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7 + i / 4099);
    std::size_t taken = 0;
    bool write_failed = false;
    write_in_background(stream, data, taken, write_failed);

    // The application's side: what arrives in order, acknowledged only once
    // it reads.
    std::vector<std::uint8_t> received;
    std::uint32_t expected = isn1;
    auto step = [&](bool reading) {
        io.restart();
        io.poll();
        pass();
        for (const auto& s : output()) {
            if (s.payload.empty() || s.seq != expected) continue;
            received.insert(received.end(), s.payload.begin(), s.payload.end());
            expected += std::uint32_t(s.payload.size());
        }
        if (reading) send(client, server, seg(TcpControl::None, 1001, expected));
    };

    for (int i = 0; i < 50; ++i) step(false);
    const std::size_t held_limit = SendAllowance::kStart + SendAllowance().queue_limit();
    EXPECT_LE(taken, held_limit) << "the engine took what the application does not read";
    EXPECT_EQ(budget.total(), 0u) << "a connection at its start allowance took some of the budget";

    for (int i = 0; i < 5000 && received.size() < data.size(); ++i) step(true);
    EXPECT_FALSE(write_failed);
    ASSERT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data) << "bytes lost or out of order";
    core->finish();
    EXPECT_EQ(budget.total(), 0u) << "a finished stack kept its connections' shares";
}

// Idle connections keep only their start allowances, which the budget does
// not count: however many there are, a bulk connection whose application
// keeps up may still grow within the budget.
TEST_F(Runner, IdleConnectionsDoNotHoldABulkConnectionsAllowanceBack) {
    // Room for the growth of one connection to twice its start allowance,
    // and no more: as much as the starts of two connections.
    HeldBudget budget(2 * SendAllowance::footprint(SendAllowance::kStart));
    core->use_budget(budget);
    for (std::uint16_t port : {41000, 41001, 41002}) {
        handshake_from(ep(10, 255, 0, 2, port), 5000);
        ASSERT_TRUE(take_accepted());
    }
    const std::uint32_t isn1 = handshake(1000);
    auto a = take_accepted();
    ASSERT_TRUE(a);
    TcpStream stream(a->conn, a->local, a->remote);

    std::vector<std::uint8_t> data(1 << 20, 0x5a);
    std::size_t taken = 0;
    bool write_failed = false;
    write_in_background(stream, data, taken, write_failed);
    std::uint32_t expected = isn1;
    auto step = [&](bool reading) {
        io.restart();
        io.poll();
        pass();
        for (const auto& s : output())
            if (!s.payload.empty() && s.seq == expected) expected += std::uint32_t(s.payload.size());
        if (reading) send(client, server, seg(TcpControl::None, 1001, expected));
    };
    // The application keeps up for a while, then stops reading: the engine
    // now holds as much as the grown allowance lets it.
    for (int i = 0; i < 200 && expected - isn1 < (256u << 10); ++i) step(true);
    for (int i = 0; i < 50; ++i) step(false);
    const std::size_t held = taken - (expected - isn1);
    const std::size_t start_limit = SendAllowance::kStart + SendAllowance().queue_limit();
    EXPECT_FALSE(write_failed);
    EXPECT_GT(held, start_limit) << "the idle connections' starts kept the bulk connection at its own";
    EXPECT_LE(budget.total(), 2 * SendAllowance::footprint(SendAllowance::kStart));
}

// A connection that has ended gives its socket back with nothing more
// arriving, however it ended: the application closing first (TIME-WAIT,
// then its timer), the client closing first, or the client resetting.
TEST_F(Runner, AnEndedConnectionGivesItsSocketBackHoweverItEnded) {
    enum class End { ApplicationFirst, ClientFirst, ClientResets };
    std::uint32_t isn = 1000;
    for (End end : {End::ApplicationFirst, End::ClientFirst, End::ClientResets}) {
        SCOPED_TRACE(int(end));
        isn += 100000;
        const std::uint32_t ours = handshake(isn);
        auto a = take_accepted();
        ASSERT_TRUE(a);
        auto stream = std::make_unique<TcpStream>(a->conn, a->local, a->remote);
        if (end == End::ApplicationFirst) {
            stream.reset();  // FIN
            pass();
            (void)output();
            send(client, server, seg(TcpControl::Fin, isn + 1, ours + 1));
            pass();
        } else if (end == End::ClientFirst) {
            send(client, server, seg(TcpControl::Fin, isn + 1, ours));
            pass();
            std::array<std::byte, 16> buf;
            auto got = run_coroutine(io, stream->read(buf));
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, 0u);
            stream.reset();  // our FIN
            pass();
            (void)output();
            send(client, server, seg(TcpControl::None, isn + 2, ours + 1));
            pass();
        } else {
            send(client, server, seg(TcpControl::Rst, isn + 1, ours));
            pass();
            stream.reset();
            pass();
        }
        (void)output();
        // Past TIME-WAIT and a sweep, with nothing else arriving.
        for (int i = 0; i < 3; ++i) {
            clock->advance(brindle::Duration::from_secs(6));
            sweep_pass();
        }
        EXPECT_EQ(core->socket_count(), 0u) << "the ended connection's socket stayed";
    }
}

// The allowance doubles only while the application acknowledges a whole
// allowance within the grow window and more is waiting, and only within the
// budget across connections; one that closes gives its share back.
TEST(SendAllowance, GrowsWhileTheApplicationKeepsUpAndTheBudgetAllows) {
    using A = SendAllowance;
    const brindle::Instant t = brindle::Instant::from_secs(10);
    HeldBudget budget(A::budgeted(A::kCap / 2));
    auto look = [&budget](A& a, std::size_t& granted, bool held_back) {
        const std::size_t wanted = a.wanted(held_back);
        if (wanted != a.limit() && budget.change(granted, A::budgeted(wanted))) a.set_limit(wanted);
    };
    A first, second;
    std::size_t first_granted = 0, second_granted = 0;
    budget.change(first_granted, A::budgeted(A::kStart), true);
    budget.change(second_granted, A::budgeted(A::kStart), true);

    // Nothing was waiting: no growth, however fast the reader.
    first.acknowledged(A::kStart, t);
    look(first, first_granted, false);
    EXPECT_EQ(first.limit(), A::kStart);
    // Acknowledged at once with more waiting: doubles up to what the budget
    // allows (the connections' starts are not counted).
    for (int i = 0; i < 12; ++i) {
        first.acknowledged(first.limit(), t);
        look(first, first_granted, true);
    }
    EXPECT_EQ(first.limit(), A::kCap / 2);
    EXPECT_LE(budget.total(), A::footprint(A::kCap));
    second.acknowledged(second.limit(), t);
    look(second, second_granted, true);
    EXPECT_EQ(second.limit(), A::kStart) << "grew beyond the budget";

    // The first connection closes: the second may grow.
    budget.change(first_granted, 0);
    second.acknowledged(second.limit(), t);
    look(second, second_granted, true);
    EXPECT_EQ(second.limit(), 2 * A::kStart);

    // A slow reader: a whole allowance, but spread over more than the window.
    HeldBudget plenty;
    A slow;
    std::size_t slow_granted = 0;
    plenty.change(slow_granted, A::footprint(A::kStart), true);
    brindle::Instant at = t;
    for (int i = 0; i < 64; ++i) {
        at += A::kGrowWindow / 4 + brindle::Duration::from_millis(1);
        slow.acknowledged(A::kStart / 16, at);
        const std::size_t wanted = slow.wanted(true);
        if (wanted != slow.limit() && plenty.change(slow_granted, A::footprint(wanted))) slow.set_limit(wanted);
    }
    EXPECT_EQ(slow.limit(), A::kStart);
    EXPECT_EQ(slow.queue_limit(), A::kQueueMin);
}

// The fault: the stack ended without a word to the applications, and each
// waited minutes on a connection nobody served any more. As the sink goes
// (the adapter is closing) every connection is reset, one RST each, before
// the packet stream ends: those handed to the listener, those not taken
// yet, and a handshake under way.
TEST_F(Runner, TheEndResetsEveryConnectionBeforeThePacketStreamEnds) {
    handshake(1000);
    const brindle::IpEndpoint second = ep(10, 255, 0, 2, 40001);
    handshake_from(second, 5000);
    auto a = take_accepted();
    ASSERT_TRUE(a);
    TcpStream stream(a->conn, a->local, a->remote);
    const brindle::IpEndpoint third = ep(10, 255, 0, 2, 40002);
    send(third, server, seg(TcpControl::Syn, 9000));
    pass();
    (void)output();
    {
        std::lock_guard g(shared->mu);
        shared->sink_dropped = true;
    }
    ASSERT_TRUE(run_coroutine(io, core->loop()));
    std::set<std::uint16_t> reset;
    for (const auto& s : output()) {
        EXPECT_EQ(s.control, TcpControl::Rst);
        reset.insert(s.dst.port);
    }
    EXPECT_EQ(reset, (std::set<std::uint16_t>{40000, 40001, 40002}));
    std::array<std::byte, 16> buf;
    EXPECT_FALSE(run_coroutine(io, stream.read(buf)));
    auto b = take_accepted();  // the listener takes what the stack left
    ASSERT_TRUE(b);
    TcpStream late(b->conn, b->local, b->remote);
    EXPECT_FALSE(run_coroutine(io, late.read(buf)));
    std::lock_guard g(shared->mu);
    EXPECT_TRUE(shared->ended);
}

TEST_F(Runner, FinishEndsEveryHandle) {
    handshake(1000);
    auto a = take_accepted();
    ASSERT_TRUE(a);
    TcpStream stream(a->conn, a->local, a->remote);
    core->finish();
    std::array<std::byte, 16> buf;
    auto r = run_coroutine(io, stream.read(buf));
    EXPECT_FALSE(r);
    std::lock_guard g(shared->mu);
    EXPECT_TRUE(shared->ended);
}

}  // namespace
}  // namespace corvanta::netstack

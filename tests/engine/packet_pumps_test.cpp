// The reader thread between the adapter session and the stack's packet
// queue: it must carry packets in order, outlive a failing read, and end
// (closing the queue) when the session stops or the queue's receiver is gone,
// or the engine's shutdown chain stalls. And the DNS task beside the stack.
#include "engine/packet_pumps.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/blocking_pool.hpp"
#include "engine/flow_admission.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "fakes/fake_tun_session.hpp"
#include "netstack/flow_lane.hpp"
#include "netstack/packet_codec.hpp"
#include "netstack/stack_builder.hpp"
#include "proto/dns_message.hpp"

namespace corvanta::engine {
namespace {

using Packet = std::vector<std::uint8_t>;

// True once `done` holds; gives up after five seconds.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Reader {
    explicit Reader(std::size_t lanes = 1) {
        for (std::size_t i = 0; i < lanes; ++i) queues.push_back(std::make_shared<PacketQueue>(kPacketQueueCapacity));
        queue = queues.front();
        thread = std::thread([this] {
            tun_reader_thread(running, session, queues);
            ended = true;
        });
    }
    std::shared_ptr<testing::FakeTunSession> session = std::make_shared<testing::FakeTunSession>();
    PacketQueues queues;
    std::shared_ptr<PacketQueue> queue;
    RunningFlag running = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> ended{false};
    std::thread thread;
    ~Reader() {
        session->stop();
        thread.join();
    }
};

TEST(TunReader, CarriesPacketsInOrderPastAFailedReadAndClosesTheQueueWhenStopped) {
    Reader r;
    r.session->deliver({1});
    r.session->fail_next("ring broken");
    r.session->deliver({2, 2});
    ASSERT_TRUE(eventually([&] { return r.queue->size() == 2; }));
    EXPECT_FALSE(r.ended);

    r.session->stop();
    ASSERT_TRUE(eventually([&] { return r.ended.load(); }));
    EXPECT_TRUE(r.queue->is_closed());
    auto bytes = [&] { return r.queue->try_pop().value_or(base::IpPacket{}).bytes; };
    EXPECT_EQ(bytes(), Packet{1});
    EXPECT_EQ(bytes(), (Packet{2, 2}));
    EXPECT_EQ(r.queue->try_pop().has_value(), false);
}

TEST(TunReader, EndsWhenTheQueuesReceiverIsGone) {
    Reader r;
    r.queue->close();
    r.session->deliver({1});
    EXPECT_TRUE(eventually([&] { return r.ended.load(); }));
    EXPECT_EQ(r.session->receives(), 1);
}

// The IPv4 and TCP headers of a segment from 10.255.0.2:<port> to
// 203.0.113.7:443, with `mark` as its first payload octet.
Packet segment(std::uint16_t port, std::uint8_t mark) {
    Packet p(41, 0);
    p[0] = 0x45;
    p[9] = 6;
    const std::uint8_t addresses[] = {10, 255, 0, 2, 203, 0, 113, 7};
    std::copy(std::begin(addresses), std::end(addresses), p.begin() + 12);
    p[20] = std::uint8_t(port >> 8);
    p[21] = std::uint8_t(port);
    p[22] = 443 >> 8;
    p[23] = 443 & 0xFF;
    p[40] = mark;
    return p;
}

// Each connection's packets reach its lane's queue, in order.
TEST(TunReader, HandsEachPacketToTheLaneOfItsConnection) {
    Reader r(3);
    std::vector<std::uint16_t> ports;
    for (std::uint16_t port = 40000; port < 40010; ++port) ports.push_back(port);
    for (std::uint8_t mark = 0; mark < 3; ++mark)
        for (const std::uint16_t port : ports) r.session->deliver(segment(port, mark));
    const std::size_t total = 3 * ports.size();
    ASSERT_TRUE(eventually([&] {
        std::size_t n = 0;
        for (auto& q : r.queues) n += q->size();
        return n == total;
    }));
    for (std::size_t lane = 0; lane < r.queues.size(); ++lane) {
        std::map<std::uint16_t, std::uint8_t> next_mark;
        while (auto p = r.queues[lane]->try_pop()) {
            EXPECT_EQ(netstack::flow_lane(p->bytes, 3), lane);
            const std::uint16_t port = std::uint16_t(p->bytes[20] << 8 | p->bytes[21]);
            EXPECT_EQ(p->bytes[40], next_mark[port]++) << "port " << port;
        }
    }
}

// DNS queries through the stack. Each takes its address for the account
// that sent it, told at once where the lookup has a quick way; one whose
// owner only a table read tells waits for it apart, never holding the task
// up: while every such read is stuck, other queries are still answered,
// and queries beyond what may wait are dropped, not piled up.
TEST(UdpDnsTask, AnswersEachQueryForItsSenderAndNeverWaitsForATableRead) {
    asio::io_context io;  // (outlives the stack, which may still wake waiters as it goes)
    auto built = netstack::StackBuilder().mtu(1500).build();
    ASSERT_TRUE(built);
    auto halves = std::move(built->stack).split();
    auto sink = std::make_unique<netstack::PacketSink>(std::move(halves.sink));
    netstack::StackRunner runner = std::move(*built->runner);

    // Port 5001 is user 1000's and 5002's sender is gone, both told at once;
    // every other port is user 2000's, told by a table read that waits until
    // the test lets it go.
    const auto account = [](std::uint32_t uid) {
        proto::ProcessInfo p;
        p.uid = uid;
        return budget_owner(p);
    };
    auto sniffer = std::make_shared<testing::FakeProcessSniffer>();
    sniffer->datagram_sender = [](const sniffer::SocketEnds& d) -> std::optional<platform::Requester> {
        if (d.local.port == 5002) return std::nullopt;
        platform::Requester who;
        who.uid = d.local.port == 5001 ? 1000 : 2000;
        return who;
    };
    sniffer->datagram_quickly = [](const sniffer::SocketEnds& d) { return d.local.port < 6000; };
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    const auto let_go = [&] {
        std::lock_guard lock(mu);
        go = true;
        cv.notify_all();
    };
    sniffer->while_datagram_owner_asked = [&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return go; });
    };
    auto blocking = std::make_shared<base::BlockingPool>(1);
    auto pool = std::make_shared<FakeIpPool>();

    // One query per port, its id the port.
    std::map<std::uint16_t, std::vector<std::uint8_t>> queries;
    const auto query = [&](std::uint16_t port, const std::string& name) {
        const auto from = base::SocketAddr(base::Ipv4Addr(10, 255, 0, 2), port);
        const auto to = base::SocketAddr(base::Ipv4Addr(10, 255, 0, 1), 53);
        queries[port] = *proto::build_dns_query(name, port);
        return *netstack::detail::build_udp_packet(queries[port], from, to);
    };
    constexpr int kSlow = int(kOwnerLookupQueue + kOwnerLookups) + 4;
    std::map<std::uint16_t, base::Ipv4Addr> answered;  // by the port asking
    int slow_before_let_go = -1;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await runner.run(); }, asio::detached);
    asio::co_spawn(io, udp_dns_task(std::move(*built->udp), pool, QueryOwners{sniffer, blocking}), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kSlow; ++i)
                (void)co_await sink->send(query(std::uint16_t(6000 + i), "slow" + std::to_string(i) + ".example"));
            (void)co_await sink->send(query(5001, "quick.example"));
            (void)co_await sink->send(query(5002, "gone.example"));
            const auto next_reply = [&]() -> asio::awaitable<bool> {
                auto out = co_await halves.stream.next();
                if (!out || !*out) co_return false;
                auto kind = netstack::detail::classify_packet((*out)->bytes);
                if (auto* reply = std::get_if<netstack::detail::UdpDatagramInfo>(&kind)) {
                    const auto answer = proto::parse_dns_answer(reply->payload, queries[reply->destination.port]);
                    if (answer) answered[reply->destination.port] = answer->address;
                }
                co_return true;
            };
            while (!answered.contains(5001) || !answered.contains(5002))
                if (!co_await next_reply()) co_return;
            slow_before_let_go = int(answered.size()) - 2;
            let_go();
            while (answered.size() < 2 + kOwnerLookupQueue)
                if (!co_await next_reply()) co_return;
            sink.reset();  // the stack ends, and the task with it
        },
        asio::detached);
    io.run_for(std::chrono::seconds(60));
    // (Should it have stopped short: the rest ends before the checks.)
    let_go();
    blocking.reset();
    sink.reset();
    io.restart();
    io.run_for(std::chrono::seconds(10));

    EXPECT_EQ(slow_before_let_go, 0) << "the quick ones were answered while every table read waited";
    ASSERT_TRUE(answered.contains(5001) && answered.contains(5002));
    EXPECT_EQ(pool->lookup(answered[5001]), "quick.example");
    EXPECT_EQ(pool->claim_of(account(1000)), 1u);
    EXPECT_EQ(pool->claim_of(FakeIpPool::kUnknownOwner), 1u) << "a sender that is gone counts as unknown";
    EXPECT_EQ(FakeIpPool::kUnknownOwner, budget_owner(std::nullopt));
    // What waited was answered (or, the stack gone, at least given its
    // address); what could not wait was dropped.
    const std::size_t slow = pool->claim_of(account(2000));
    EXPECT_GE(slow, kOwnerLookupQueue);
    EXPECT_LE(slow, kOwnerLookupQueue + kOwnerLookups);
    EXPECT_EQ(pool->len(), slow + 2);
}

}  // namespace
}  // namespace corvanta::engine

// The reader thread between the adapter session and the stack's packet
// queue: it must carry packets in order, outlive a failing read, and end
// (closing the queue) when the session stops or the queue's receiver is gone,
// or the engine's shutdown chain stalls.
#include "engine/packet_pumps.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_tun_session.hpp"
#include "netstack/flow_lane.hpp"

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

}  // namespace
}  // namespace corvanta::engine

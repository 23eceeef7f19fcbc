// The reader thread between the adapter session and the stack's packet
// queue: it must carry packets in order, outlive a failing read, and end
// (closing the queue) when the session stops or the queue's receiver is gone,
// or the engine's shutdown chain stalls.
#include "engine/packet_pumps.hpp"

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_tun_session.hpp"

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
    std::shared_ptr<testing::FakeTunSession> session = std::make_shared<testing::FakeTunSession>();
    std::shared_ptr<PacketQueue> queue = std::make_shared<PacketQueue>(kPacketQueueCapacity);
    RunningFlag running = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> ended{false};
    std::thread thread{[this] {
        tun_reader_thread(running, session, {queue});
        ended = true;
    }};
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

}  // namespace
}  // namespace corvanta::engine

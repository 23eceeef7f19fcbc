/*
 * Drives the read-write lock, the broadcast channel and the bounded queue with coroutines spawned
 * on an io_context, with plain threads where a blocking call is under test. Tests about order run
 * on one thread and use short sleeps to stagger arrivals; those about exclusion and signals run on
 * several. Coroutines are spawned before the context runs, and the shared results are checked
 * after it has returned.
 */
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/async_rwlock.hpp"
#include "base/bounded_queue.hpp"
#include "base/broadcast.hpp"

namespace corvanta::base {
namespace {

using asio::awaitable;
using asio::use_awaitable;

// Suspends only the calling coroutine; the thread goes on serving others, which is what lets one
// thread play several lock users.
awaitable<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(use_awaitable);
}

// The calling thread is one of the `threads`, so 4 starts three more. The work must be spawned
// beforehand, because io.run() returns as soon as nothing is left to do.
void run(asio::io_context& io, int threads = 1) {
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
}

// The first reader holds the lock from 0 to 30 ms, the writer queues at 5 ms and two more readers
// come at 10 ms. A lock that let them join the first reader would put them before "w" and show
// them the value 0.
TEST(AsyncRwLock, GrantsInArrivalOrderWithReadersBatched) {
    asio::io_context io;
    AsyncRwLock<int> lock(0);
    std::vector<std::string> order;

    // A coroutine lambda reaches its captures through the closure object, so these closures are
    // named locals that outlive run(), not temporaries.
    auto holder = [&]() -> awaitable<void> {
        auto r = co_await lock.read();
        order.push_back("r0");
        co_await sleep_ms(30);
    };
    auto writer = [&]() -> awaitable<void> {
        co_await sleep_ms(5);
        auto w = co_await lock.write();
        order.push_back("w");
        *w = 1;
        co_await sleep_ms(10);
    };
    auto late_reader = [&](std::string name) -> awaitable<void> {
        co_await sleep_ms(10);  // arrives after the writer queued
        auto r = co_await lock.read();
        EXPECT_EQ(*r, 1) << name << " must see the writer's value";
        order.push_back(name);
    };
    asio::co_spawn(io, holder(), asio::detached);
    asio::co_spawn(io, writer(), asio::detached);
    asio::co_spawn(io, late_reader("r1"), asio::detached);
    asio::co_spawn(io, late_reader("r2"), asio::detached);
    run(io);
    EXPECT_EQ(order, (std::vector<std::string>{"r0", "w", "r1", "r2"}));
}

TEST(AsyncRwLock, TryLockRespectsHoldersAndQueue) {
    AsyncRwLock<int> lock(3);
    {
        auto r1 = lock.try_read();
        ASSERT_TRUE(r1);
        // This second read guard is a temporary that is gone at the end of the statement; r1 alone
        // is what refuses the writer on the next line.
        EXPECT_TRUE(lock.try_read());
        EXPECT_FALSE(lock.try_write());
    }
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    EXPECT_FALSE(lock.try_read());
}

TEST(AsyncRwLock, ManyThreadsKeepExclusion) {
    asio::io_context io;
    AsyncRwLock<long> lock(0);
    std::atomic<int> inside{0};
    for (int i = 0; i < 50; ++i) {
        // The lambda is passed uncalled, so co_spawn keeps the closure alive for as long as the
        // coroutine runs.
        asio::co_spawn(io, [&]() -> awaitable<void> {
            for (int k = 0; k < 100; ++k) {
                auto w = co_await lock.write();
                // fetch_add returns the count before the addition; anything but 0 means that
                // another writer is inside at the same time.
                EXPECT_EQ(inside.fetch_add(1), 0);
                ++*w;
                inside.fetch_sub(1);
            }
        }, asio::detached);
    }
    run(io, 4);
    // 50 coroutines times 100 rounds. The counter is a plain long, so overlapping writers could
    // lose increments.
    EXPECT_EQ(*lock.try_read().value(), 5000);
}

TEST(Broadcast, SignalReachesSubscribersAndCloseEndsWaits) {
    asio::io_context io;
    std::mutex got_mu;  // the receivers run on two threads
    std::vector<RecvStatus> got;
    auto record = [&](RecvStatus st) {
        std::lock_guard g(got_mu);
        got.push_back(st);
    };
    {
        auto [tx, rx] = make_broadcast();
        auto rx2 = tx.subscribe();
        // Both receivers and the sender move into their coroutines, so leaving this block does not
        // end the channel early; the sender's coroutine decides when it closes.
        asio::co_spawn(io, [&, rx = std::move(rx)]() mutable -> awaitable<void> {
            record(co_await rx.recv());
            record(co_await rx.recv());  // sender gone afterwards
        }, asio::detached);
        asio::co_spawn(io, [&, rx2 = std::move(rx2)]() mutable -> awaitable<void> {
            record(co_await rx2.recv());
        }, asio::detached);
        asio::co_spawn(io, [tx = std::move(tx)]() mutable -> awaitable<void> {
            co_await sleep_ms(5);
            EXPECT_TRUE(tx.send());
            co_await sleep_ms(5);
            // tx is destroyed with this coroutine: the channel closes.
        }, asio::detached);
    }
    run(io, 2);
    // Two threads record in no fixed order, so the results are sorted by enumerator value: one
    // signal seen by two receivers, and one close.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<RecvStatus>{RecvStatus::Received, RecvStatus::Received, RecvStatus::Closed}));
}

TEST(Broadcast, SendWithoutReceiversFailsAndLateSubscriberMissesOldSignals) {
    auto [tx, rx] = make_broadcast();
    {
        // The receiver moves into a local that dies with this block, which leaves the channel
        // without any.
        auto drop = std::move(rx);
    }
    EXPECT_FALSE(tx.send());
    auto late = tx.subscribe();
    EXPECT_FALSE(late.try_recv().has_value());
    EXPECT_TRUE(tx.send());
    EXPECT_EQ(late.try_recv(), RecvStatus::Received);
    EXPECT_FALSE(late.try_recv().has_value());
    // Capacity 1: of three unread signals two are lost, the newest is kept.
    EXPECT_TRUE(tx.send());
    EXPECT_TRUE(tx.send());
    EXPECT_TRUE(tx.send());
    // The loss is reported first, without using up the signal that was kept: 3 sent - 1 kept = 2
    // missed, and the next call delivers the last one.
    EXPECT_EQ(late.try_recv(), RecvStatus::Lagged);
    EXPECT_EQ(late.missed(), 2u);
    EXPECT_EQ(late.try_recv(), RecvStatus::Received);
    EXPECT_FALSE(late.try_recv().has_value());
}

TEST(BoundedQueue, BlockingProducerAndAsyncConsumerKeepOrder) {
    asio::io_context io;
    BoundedQueue<int> q(4);
    std::vector<int> got;
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.push_blocking(i));
        // Closing after the last push lets the consumer take what is still queued before pop()
        // returns empty and ends its loop. The refused -1 must not turn up among the 1000 values.
        q.close();
        EXPECT_FALSE(q.push_blocking(-1));
    });
    asio::co_spawn(io, [&]() -> awaitable<void> {
        while (auto v = co_await q.pop()) got.push_back(*v);
    }, asio::detached);
    run(io);
    producer.join();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
}

TEST(BoundedQueue, CloseWakesBlockedPusherAndDrainsRest) {
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.try_push(1));
    EXPECT_FALSE(q.try_push(2));
    std::thread pusher([&] { EXPECT_FALSE(q.push_blocking(3)); });
    // Gives the pusher time to block on the full queue. Should it arrive later, it finds the queue
    // closed and gets the same false.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.close();
    pusher.join();
    // The value queued before the close can still be taken; only then does pop() report the end.
    EXPECT_EQ(q.try_pop(), 1);
    asio::io_context io;
    bool ended = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        ended = !(co_await q.pop()).has_value();
    }, asio::detached);
    io.run();
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace corvanta::base

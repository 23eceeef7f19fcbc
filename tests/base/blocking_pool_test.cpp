// Blocking calls leave the caller's threads and come back to its strand with
// their value or their exception.
#include "base/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace corvanta::base {
namespace {

TEST(BlockingPool, CallRunsOnThePoolAndTheCallerResumesOnItsStrand) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    BlockingPool pool(2);
    std::thread::id call_thread;
    std::string value;
    bool resumed_on_strand = false;

    auto task = [&]() -> asio::awaitable<void> {
        // Captures a text by value: the case g++ 12 miscompiles when the
        // lambda is a temporary inside the co_await expression.
        auto call = [&call_thread, prefix = std::string(40, 'p')] {
            call_thread = std::this_thread::get_id();
            return prefix + "!";
        };
        value = co_await run_blocking(pool, call);
        resumed_on_strand = strand.running_in_this_thread();
    };
    asio::co_spawn(strand, task(), asio::detached);
    io.run();

    EXPECT_EQ(value, std::string(40, 'p') + "!");
    EXPECT_NE(call_thread, std::this_thread::get_id());
    EXPECT_TRUE(resumed_on_strand);
}

TEST(BlockingPool, VoidCallsAndExceptionsReachTheCaller) {
    asio::io_context io;
    bool ran = false;
    std::string caught;
    auto task = [&]() -> asio::awaitable<void> {
        auto mark = [&ran] { ran = true; };
        co_await run_blocking(blocking_pool(), mark);
        auto fail = []() -> int { throw std::runtime_error("table unreadable"); };
        try {
            co_await run_blocking(blocking_pool(), fail);
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    };
    asio::co_spawn(io, task(), asio::detached);
    io.run();

    EXPECT_TRUE(ran);
    EXPECT_EQ(caught, "table unreadable");
}

TEST(BlockingPool, DestructionWaitsForTheWorkHandedIn) {
    std::atomic<int> done = 0;
    {
        BlockingPool pool(1);
        for (int i = 0; i < 20; ++i) {
            pool.post([&done] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++done;
            });
        }
    }
    EXPECT_EQ(done.load(), 20);
}

// What the end of a program waits for before it destroys the context that
// blocking jobs hand their results to: a job on either lane that is still
// running, and the result it hands on.
TEST(BlockingPool, IdleOnlyOnceEveryJobOfBothLanesIsDone) {
    BlockingPool pool(1, 1);
    EXPECT_TRUE(pool.wait_idle(std::chrono::milliseconds(0)));
    for (bool long_lane : {false, true}) {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> handed_on = false;
        auto job = [released, &handed_on] {
            released.wait();
            handed_on = true;
        };
        (long_lane ? pool.long_jobs() : pool).post(job);
        EXPECT_FALSE(pool.wait_idle(std::chrono::milliseconds(20))) << long_lane;
        release.set_value();
        EXPECT_TRUE(pool.wait_idle(std::chrono::seconds(30))) << long_lane;
        EXPECT_TRUE(handed_on) << long_lane;
    }
}

TEST(BlockingPool, LongJobsNeverHoldUpShortOnes) {
    BlockingPool pool(1, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> long_done;
    pool.long_jobs().post([released, &long_done] {
        released.wait();  // a download that takes its time
        long_done.set_value();
    });
    pool.long_jobs().post([] {});  // queued behind it on its own lane

    std::promise<void> short_done;
    pool.post([&short_done] { short_done.set_value(); });
    EXPECT_EQ(short_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();
    long_done.get_future().wait();

    BlockingPool single(2);
    EXPECT_EQ(&single.long_jobs(), &single);
}

}  // namespace
}  // namespace corvanta::base

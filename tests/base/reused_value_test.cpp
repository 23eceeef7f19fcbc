// A costly value that anyone may ask for, got again at most once per
// period: what callers take while a get runs, and a forget that comes
// during one.
#include "base/reused_value.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake_clock.hpp"

namespace corvanta::base {
namespace {

using namespace std::chrono_literals;
using Busy = ReusedValue<int>::WhileGetting;

TEST(ReusedValue, CallersDuringAGetTakeItsValueOrTheOneBefore) {
    testing::FakeClock clock;
    ReusedValue<int> value(1s, clock.fn());
    EXPECT_EQ(value.value([] { return 1; }), 1);
    EXPECT_EQ(value.value([] { return 9; }), 1) << "within the period";
    clock.now += 1s;

    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread slow([&] {
        EXPECT_EQ(value.value([&] {
            entered.set_value();
            released.wait();
            return 2;
        }),
                  2);
    });
    entered.get_future().wait();
    EXPECT_EQ(value.value([] { return 9; }, Busy::take_kept), 1) << "at once, the value before";
    std::atomic<bool> own_get = false;
    int waited = 0;
    std::thread waiting([&] {
        waited = value.value([&own_get] {
            own_get = true;
            return 9;
        });
    });
    release.set_value();
    slow.join();
    waiting.join();
    EXPECT_EQ(waited, 2);
    EXPECT_FALSE(own_get) << "a second get while one ran";
}

// The service changes the value while a get that began before is running:
// that get's answer stands for no later ask, not even for a caller that
// waited for it.
TEST(ReusedValue, AForgetDuringAGetVoidsItsValue) {
    testing::FakeClock clock;
    ReusedValue<int> value(1s, clock.fn());
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread slow([&] {
        EXPECT_EQ(value.value([&] {
            entered.set_value();
            released.wait();
            return 1;
        }),
                  1);
    });
    entered.get_future().wait();
    value.forget();
    int waited = 0;
    std::thread waiting([&] { waited = value.value([] { return 2; }, Busy::take_kept); });
    release.set_value();
    slow.join();
    waiting.join();
    EXPECT_EQ(waited, 2);
    EXPECT_EQ(value.value([] { return 3; }), 2);
}

}  // namespace
}  // namespace corvanta::base

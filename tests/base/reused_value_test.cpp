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

// A get of `result` on a thread of its own that holds the value's turn
// until released; started() returns once the get is under way.
class SlowGet {
public:
    SlowGet(ReusedValue<int>& value, int result)
        : thread_([this, &value, result] {
              got_ = value.value([this, result] {
                  entered_.set_value();
                  released_.wait();
                  return result;
              });
          }) {
        entered_.get_future().wait();
    }
    // Lets the get end; what it returned.
    int finish() {
        release_.set_value();
        thread_.join();
        return got_;
    }

private:
    std::promise<void> entered_;
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    int got_ = 0;
    std::thread thread_;
};

TEST(ReusedValue, CallersDuringAGetTakeItsValueOrTheOneBefore) {
    testing::FakeClock clock;
    ReusedValue<int> value(1s, clock.fn());
    EXPECT_EQ(value.value([] { return 1; }), 1);
    EXPECT_EQ(value.value([] { return 9; }), 1) << "within the period";
    clock.now += 1s;

    SlowGet slow(value, 2);
    EXPECT_EQ(value.value([] { return 9; }, Busy::take_kept), 1) << "at once, the value before";
    std::atomic<bool> own_get = false;
    int waited = 0;
    std::thread waiting([&] {
        waited = value.value([&own_get] {
            own_get = true;
            return 9;
        });
    });
    EXPECT_EQ(slow.finish(), 2);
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
    SlowGet slow(value, 1);
    value.forget();
    int waited = 0;
    std::thread waiting([&] { waited = value.value([] { return 2; }, Busy::take_kept); });
    EXPECT_EQ(slow.finish(), 1);
    waiting.join();
    EXPECT_EQ(waited, 2);
    EXPECT_EQ(value.value([] { return 3; }), 2);
}

}  // namespace
}  // namespace corvanta::base

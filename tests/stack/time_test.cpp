/*
 * Pins down the text form, the arithmetic and the clocks of the time types. Instants are signed
 * while durations are not, so the cases concentrate on where the two meet: negative instants,
 * differences taken in either order, and subtractions that stop at zero.
 */
#include "stack/time.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brindle {
namespace {

TEST(Time, Display) {
    struct Case {
        std::int64_t us;
        const char* text;
    };
    // Digits past the millisecond are cut, not rounded. The sign survives even when the digits
    // left are all zero, so -999 us gives -0.000s.
    const std::vector<Case> table = {
        {0, "0.000s"},          {999, "0.000s"},           {1000, "0.001s"},
        {1234567, "1.234s"},    {61000000, "61.000s"},     {-1500000, "-1.500s"},
        {-999, "-0.000s"},
    };
    for (const Case& c : table) {
        EXPECT_EQ(to_string(Instant::from_micros(c.us)), c.text) << c.us;
        // A duration takes an unsigned count, so the cast would wrap a negative row to a huge
        // value; those rows are checked as instants only.
        if (c.us >= 0) { EXPECT_EQ(fmt::format("{}", Duration::from_micros(static_cast<std::uint64_t>(c.us))), c.text); }
    }
    EXPECT_EQ(fmt::format("t+{}", Duration::from_secs(1)), "t+1.000s");
}

TEST(Time, Arithmetic) {
    const Instant t = Instant::from_millis(5000);
    EXPECT_EQ(t + Duration::from_millis(10), Instant::from_micros(5010000));
    EXPECT_EQ(t - Duration::from_secs(6), Instant::from_secs(-1));
    EXPECT_LT(Instant::zero(), t);
    // The distance between instants is never negative, whichever comes first.
    EXPECT_EQ(t - Instant::from_millis(4000), Duration::from_secs(1));
    EXPECT_EQ(Instant::from_millis(4000) - t, Duration::from_secs(1));
    EXPECT_EQ(t.saturating_since(Instant::from_millis(6000)), Duration::zero());
    EXPECT_EQ(t.saturating_since(Instant::from_millis(4500)), Duration::from_millis(500));
    EXPECT_EQ(Duration::from_millis(3) - Duration::from_millis(5), Duration::zero());
    EXPECT_EQ(Duration::from_millis(300) * 2, Duration::from_millis(600));
    EXPECT_EQ(Duration::from_micros(1999).total_millis(), 1u);
    EXPECT_EQ(Instant::from_micros(61234567).secs(), 61);
    // millis() is the part left after whole seconds, not the total: 61234567 us is 61 s plus 234
    // ms.
    EXPECT_EQ(Instant::from_micros(61234567).millis(), 234);
}

TEST(Time, ManualClockMovesOnlyWhenTold) {
    ManualClock clock(Instant::from_secs(10));
    EXPECT_EQ(clock.now(), Instant::from_secs(10));
    clock.advance(Duration::from_millis(250));
    EXPECT_EQ(clock.now(), Instant::from_micros(10250000));
    clock.set(Instant::zero());
    EXPECT_EQ(clock.now(), Instant::zero());
}

TEST(Time, MonotonicClockNeverGoesBack) {
    MonotonicClock clock;
    Instant last = clock.now();
    EXPECT_GT(last, Instant::zero());
    for (int i = 0; i < 1000; ++i) {
        const Instant now = clock.now();
        // Equal readings pass, because two calls can land on the same tick.
        ASSERT_GE(now, last);
        last = now;
    }
}

}  // namespace
}  // namespace brindle

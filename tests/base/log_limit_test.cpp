#include "base/log_limit.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace corvanta::base::log {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "corvanta_test::limited";

// A flood writes the spell's lines, then nothing until the spell is over;
// the first line after it says how many were left out. Lines below the
// level neither pass nor count.
TEST(LogLimit, ASpellWritesItsLinesAndTheNextCountsWhatItLeftOut) {
    testing::LogCapture logs(spdlog::level::info);
    testing::FakeClock clock;
    LogLimit limit(3, 10s, clock.fn());
    auto& lg = target(kTarget);

    for (int i = 0; i < 8; ++i) limit.info(lg, "query {}", i);
    for (int i = 0; i < 4; ++i) limit.write(lg, spdlog::level::debug, "below the level {}", i);
    clock.now += 9s;
    limit.warn(lg, "query {}", 8);
    EXPECT_EQ(logs.texts(kTarget), (std::vector<std::string>{"query 0", "query 1", "query 2"}));

    clock.now += 1s;
    limit.info(lg, "query {}", 100);
    limit.info(lg, "query {}", 101);
    const auto records = logs.records(kTarget);
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[3].text, "同类记录过于频繁，已省略 6 条: query {}");
    EXPECT_EQ(records[3].level, spdlog::level::info);
    EXPECT_EQ(records[4].text, "query 100");
    EXPECT_EQ(records[5].text, "query 101");

    // A spell without a line left out reports nothing.
    clock.now += 1h;
    limit.info(lg, "query {}", 200);
    EXPECT_EQ(logs.texts(kTarget).back(), "query 200");
    EXPECT_EQ(logs.records(kTarget).size(), 7u);
}

// A new destination of the records starts afresh, and what the old one
// missed is no news to it.
TEST(LogLimit, NewSinksStartANewSpell) {
    testing::FakeClock clock;
    LogLimit limit(1, 10s, clock.fn());
    auto& lg = target(kTarget);
    {
        testing::LogCapture first(spdlog::level::info);
        limit.info(lg, "line {}", 1);
        limit.info(lg, "line {}", 2);
        EXPECT_EQ(first.texts(kTarget), std::vector<std::string>{"line 1"});
    }
    testing::LogCapture second(spdlog::level::info);
    limit.info(lg, "line {}", 3);
    EXPECT_EQ(second.texts(kTarget), std::vector<std::string>{"line 3"});
}

}  // namespace
}  // namespace corvanta::base::log

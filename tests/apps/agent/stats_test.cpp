// The agent's counters, the watchdog's arithmetic and its fixed-rate timer.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "apps/agent/agent_stats.hpp"
#include "apps/agent/fixed_rate_ticker.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"

namespace corvanta::apps::agent {
namespace {

TEST(AgentStats, CountersAndSnapshot) {
    AgentStats stats;
    stats.connection_closed();  // never below 0
    EXPECT_EQ(stats.active_connections.load(), 0u);

    stats.connection_opened();
    stats.connection_opened();
    stats.connection_closed();
    stats.connection_failed();
    const StatsSnapshot s = stats_snapshot(stats);
    // The close made at zero above left no debt: two opens and one close give one active, while
    // the total keeps both opens. The failure is counted apart and ends no connection by itself.
    EXPECT_EQ(s.active_connections, 1u);
    EXPECT_EQ(s.total_connections, 2u);
    EXPECT_EQ(s.failed_connections, 1u);
    EXPECT_EQ(s.bytes_rx, 0u);
    EXPECT_EQ(s.bytes_tx, 0u);
    EXPECT_EQ(s.rx_text, "0 B");
    EXPECT_EQ(s.tx_text, "0 B");
}

TEST(AgentStats, StabilityWarningWhenTenTimesTheFailuresExceedTheTotal) {
    struct Case {
        std::uint64_t failed, total;
        bool due;
    };
    // The comparison is strict: 1 of 10 gives 10 > 10 and stays quiet, 1 of 9 gives 10 > 9 and
    // warns. The last two rows sit at the edge of 64 bits: ten times UINT64_MAX / 10 + 1 would
    // wrap round to 4, so a plain multiplication would miss that warning.
    const Case cases[] = {
        {1, 9, true},   {1, 10, false}, {0, 0, false}, {0, 5, false}, {2, 19, true},
        {2, 20, false}, {5, 3, true},   // failures counted before their totals
        {UINT64_MAX / 10 + 1, UINT64_MAX, true}, {UINT64_MAX / 10, UINT64_MAX, false},
    };
    for (const auto& c : cases) EXPECT_EQ(stability_warning_due(c.failed, c.total), c.due) << c.failed << "/" << c.total;
}

TEST(AgentStats, RatesAreWholeBytesPerSecondAndNeverNegative) {
    EXPECT_EQ(byte_rate(0, 0, 10), 0u);
    // The fraction is dropped, not rounded: 10239 bytes over 10 seconds is 1023.9.
    EXPECT_EQ(byte_rate(10239, 0, 10), 1023u);
    // An unsigned 5 - 9 would wrap to a huge rate, so a lower new reading has to give 0.
    EXPECT_EQ(byte_rate(5, 9, 1), 0u);  // a counter that went back
    EXPECT_EQ(byte_rate(3000, 1000, 3), 666u);
}

TEST(AgentStats, FreshWatchdogLogsAtOnce) {
    testing::LogCapture logs;
    asio::io_context io;
    auto stats = std::make_shared<AgentStats>();
    stats->total_connections = 9;
    // Ten times 1 exceeds 9, so the first tick owes both the status line and the warning. The
    // counters are set before the io context runs, because that tick reads them.
    stats->failed_connections = 1;
    spawn_watchdog(io.get_executor(), stats, 3600);
    // The first tick is due at once; the next one an hour away.
    for (int i = 0; i < 100 && logs.records("corvanta_agent::monitor").size() < 2; ++i) io.run_one_for(std::chrono::milliseconds(50));
    EXPECT_EQ(logs.texts("corvanta_agent::monitor"),
              (std::vector<std::string>{
                  "[Agent 看门狗] 状态: 正常 | 活动流: 0 | 累计: 9 (异常: 1) | 重连: 0 | 实时吞吐: ↓0 B/s, ↑0 B/s",
                  "[Agent 稳定性告警] 异常连接占比超过 10% (异常: 1, 总计: 9)，正在检查中间链路健康状态..."}));
    // The list above compares texts alone; this pins the warning's level as well.
    EXPECT_TRUE(logs.contains("corvanta_agent::monitor", spdlog::level::warn, "[Agent 稳定性告警] 异常连接占比超过 10% (异常: 1, 总计: 9)，正在检查中间链路健康状态..."));
}

// Ticks that fell due while the owner was held up come back to back, and
// the schedule stays on start + k * period instead of restarting from now.
TEST(FixedRateTicker, MissedTicksComeAtOnceOnTheOriginalSchedule) {
    const auto period = std::chrono::hours(1);
    // Two and a half periods back, the deadlines at start, +1 h and +2 h have passed, so three
    // ticks return without waiting, and +3 h is still half an hour off.
    const auto start = FixedRateTicker::Clock::now() - 2 * period - period / 2;
    auto deadlines = testing::run_coroutine([&]() -> asio::awaitable<std::vector<FixedRateTicker::Clock::time_point>> {
        FixedRateTicker ticker(co_await asio::this_coro::executor, std::chrono::seconds(period), start);
        std::vector<FixedRateTicker::Clock::time_point> seen;
        for (int i = 0; i < 3; ++i) {
            seen.push_back(ticker.next_deadline());
            co_await ticker.tick();
        }
        // Read but not awaited: waiting for this one would overrun the ten-second limit.
        seen.push_back(ticker.next_deadline());
        co_return seen;
    }(), {.limit = std::chrono::seconds(10)});
    ASSERT_EQ(deadlines.size(), 4u);
    for (std::size_t i = 0; i < deadlines.size(); ++i) EXPECT_EQ(deadlines[i], start + i * period) << i;
}

}  // namespace
}  // namespace corvanta::apps::agent

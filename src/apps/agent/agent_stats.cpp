/*
 * Counts connections and reports the counts as a snapshot or as periodic log lines. The counters
 * are the only state shared between tasks; the watchdog keeps its previous byte readings as locals
 * of its coroutine. On each tick it loads the counters once, derives rates and the warning from
 * those copies with plain functions, and logs them.
 */
#include "apps/agent/agent_stats.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "apps/agent/fixed_rate_ticker.hpp"
#include "base/logger_of.hpp"
#include "proto/agent_report.hpp"

namespace corvanta::apps::agent {

constexpr auto lg = &base::log::logger_of<"corvanta_agent::monitor">;

void AgentStats::connection_opened() {
    active_connections.fetch_add(1);
    total_connections.fetch_add(1);
}

void AgentStats::connection_closed() {
    std::uint64_t value = active_connections.load();
    // A plain decrement at 0 would wrap to the largest 64-bit value. When another thread changes
    // the count first, the failed exchange reloads `value` and the new result is worked out from
    // that.
    while (!active_connections.compare_exchange_weak(value, value == 0 ? 0 : value - 1)) {
    }
}

void AgentStats::connection_failed() { failed_connections.fetch_add(1); }

StatsSnapshot stats_snapshot(const AgentStats& stats) {
    StatsSnapshot s;
    s.active_connections = stats.active_connections.load();
    s.total_connections = stats.total_connections.load();
    s.failed_connections = stats.failed_connections.load();
    s.bytes_rx = stats.bytes_rx.load();
    s.bytes_tx = stats.bytes_tx.load();
    s.reconnects = stats.reconnects.load();
    const auto elapsed = std::chrono::steady_clock::now() - stats.started_at;
    // Whole seconds, rounded down: 59.9 s gives 59.
    s.uptime_secs = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    // Formatted from the copies above, so text and number agree within one snapshot.
    s.rx_text = proto::human_bytes(s.bytes_rx);
    s.tx_text = proto::human_bytes(s.bytes_tx);
    return s;
}

bool stability_warning_due(std::uint64_t failed, std::uint64_t total) {
    if (failed == 0) return false;
    // Ten times a count this large exceeds every total.
    if (failed > UINT64_MAX / 10) return true;
    // Multiplying avoids the rounding of a division: 1 failure in 10 gives 10 > 10, no warning,
    // while 2 in 19 gives 20 > 19 and warns.
    return failed * 10 > total;
}

std::uint64_t byte_rate(std::uint64_t now, std::uint64_t before, std::uint64_t period_secs) {
    if (period_secs == 0) return 0;
    // Growth from 1000 to 6000 over 10 seconds gives 500; 9 bytes over 10 seconds round down to 0.
    return (now > before ? now - before : 0) / period_secs;
}

namespace {

asio::awaitable<void> watchdog_task(std::shared_ptr<AgentStats> stats, std::uint64_t period_secs) {
    // Chrono seconds are signed, so a larger period is capped before the cast instead of turning
    // negative.
    const auto period = static_cast<std::int64_t>(std::min<std::uint64_t>(period_secs, INT64_MAX));
    FixedRateTicker ticker(co_await asio::this_coro::executor, std::chrono::seconds(period));
    std::uint64_t last_rx = 0;
    std::uint64_t last_tx = 0;
    for (;;) {
        co_await ticker.tick();
        const std::uint64_t active = stats->active_connections.load();
        const std::uint64_t total = stats->total_connections.load();
        const std::uint64_t failed = stats->failed_connections.load();
        const std::uint64_t rx = stats->bytes_rx.load();
        const std::uint64_t tx = stats->bytes_tx.load();
        const std::uint64_t reconnects = stats->reconnects.load();
        const std::uint64_t rx_rate = byte_rate(rx, last_rx, period_secs);
        const std::uint64_t tx_rate = byte_rate(tx, last_tx, period_secs);
        // Stored after both rates are computed; any earlier and the growth would come out as 0.
        last_rx = rx;
        last_tx = tx;
        lg().info("[Agent 看门狗] 状态: 正常 | 活动流: {} | 累计: {} (异常: {}) | 重连: {} | 实时吞吐: ↓{}/s, ↑{}/s", active,
                  total, failed, reconnects, proto::human_bytes(rx_rate), proto::human_bytes(tx_rate));
        if (stability_warning_due(failed, total)) {
            lg().warn("[Agent 稳定性告警] 异常连接占比超过 10% (异常: {}, 总计: {})，正在检查中间链路健康状态...", failed,
                      total);
        }
    }
}

}  // namespace

void spawn_watchdog(asio::any_io_executor executor, std::shared_ptr<AgentStats> stats, std::uint64_t period_secs) {
    // The coroutine owns a share of the counters, which keeps them alive for its endless loop
    // whatever the caller releases.
    asio::co_spawn(executor, watchdog_task(std::move(stats), period_secs), asio::detached);
}

}  // namespace corvanta::apps::agent

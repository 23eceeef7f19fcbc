/*
 * Probes the nodes once, then again on each timer tick that finds auto_ping on, and passes a
 * switch of node on to the saved configuration. A failed save is logged and the loop goes on.
 */
#include "control/health_loop.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/logger_of.hpp"
#include "control/state/api_state.hpp"
#include "control/state/outbound_commit.hpp"
#include "health/failover_manager.hpp"

namespace corvanta::control {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_core::api_server">;

// The reference stays good across suspensions because the awaiting loop holds the shared pointer.
asio::awaitable<void> probe_pass(ApiState& state) {
    auto outcome = co_await state.failover->test_all_nodes();
    if (!outcome.event) co_return;
    auto saved = co_await promote_switched_node(state, outcome.event->from_tag, outcome.event->to_tag);
    if (!saved) {
        lg().warn("自动切换后未能更新配置: {}", saved.error().one_line());
    }
}

}  // namespace

base::Awaitable<void> failover_health_loop(std::shared_ptr<ApiState> state, std::chrono::steady_clock::duration period) {
    co_await probe_pass(*state);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = std::chrono::steady_clock::now() + period;
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        // Counted from the last due time, not from now: with a 30 s period, a pass running from 30
        // to 100 leaves the ticks for 60 and 90 already due.
        due += period;
        auto settings = co_await state->failover->settings();
        if (!settings.auto_ping) continue;
        co_await probe_pass(*state);
    }
}

}  // namespace corvanta::control

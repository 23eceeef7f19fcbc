/*
 * Wakes once a second, shows the traffic count to its own IdleWatch and, at the looks that one
 * picks, waits while the pool trims.
 */
#include "engine/idle_memory.hpp"

#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "netstack/stack_runner.hpp"
#include "platform/allocator_tuning.hpp"

namespace corvanta::engine {

asio::awaitable<void> hand_back_memory_when_idle(std::shared_ptr<const std::atomic<bool>> running,
                                                 std::shared_ptr<base::BlockingPool> pool) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    IdleWatch watch;
    auto trim = [] { platform::hand_back_free_memory(); };
    // The flag is read only before each wait, so once it clears the task still sleeps out its
    // second and may trim once more.
    while (running->load()) {
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        if (!watch.look(netstack::traffic_passes())) continue;
        co_await base::run_blocking(*pool, trim);
    }
}

}  // namespace corvanta::engine

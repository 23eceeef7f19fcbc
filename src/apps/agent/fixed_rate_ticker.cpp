#include "apps/agent/fixed_rate_ticker.hpp"

#include <algorithm>

#include "base/asio_await.hpp"

namespace corvanta::apps::agent {
namespace {

// About 292 years fit the steady clock's nanoseconds; a longer period is
// as good as never.
constexpr std::chrono::seconds kLongestPeriod = std::chrono::hours(24 * 365 * 200);

}  // namespace

FixedRateTicker::FixedRateTicker(asio::any_io_executor executor, std::chrono::seconds period, Clock::time_point first)
    : timer_(std::move(executor)), period_(std::min(period, kLongestPeriod)), next_(first) {}

asio::awaitable<void> FixedRateTicker::tick() {
    timer_.expires_at(next_);
    (void)co_await timer_.async_wait(base::use_tuple);
    next_ = next_ > Clock::time_point::max() - period_ ? Clock::time_point::max() : next_ + period_;
}

}  // namespace corvanta::apps::agent

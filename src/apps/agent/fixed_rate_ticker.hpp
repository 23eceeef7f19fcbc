// A periodic timer on a fixed schedule: the first tick completes at once,
// the next ones at start + k * period. A tick that fell due while its owner
// was busy (a slow request, a stalled thread) completes at once when asked
// for, so missed ticks come one right after another and the schedule never
// drifts by the time the work took.
#pragma once

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace corvanta::apps::agent {

class FixedRateTicker {
public:
    using Clock = std::chrono::steady_clock;

    // `first` is the deadline of the first tick (by default now). A period
    // beyond what the clock can count makes every later tick wait forever.
    FixedRateTicker(asio::any_io_executor executor, std::chrono::seconds period, Clock::time_point first = Clock::now());

    // Waits for the next deadline, then moves it on by one period.
    asio::awaitable<void> tick();

    Clock::time_point next_deadline() const { return next_; }

private:
    asio::steady_timer timer_;
    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace corvanta::apps::agent

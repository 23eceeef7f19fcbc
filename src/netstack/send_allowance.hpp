// How much a connection may hold toward its application: the octets that
// the application has not acknowledged yet (the socket's send queue) and
// those waiting to enter the socket (the stream's write queue).
//
// An application that does not read must not make the engine hold what its
// server sends: once the allowance is full, the stream's writer (the relay)
// waits, stops reading its upstream socket, and TCP slows the server, as a
// kernel proxy does. The allowance starts small and doubles only while the
// application keeps up (it acknowledged a whole allowance, within a short
// time, while more was waiting for it), up to a cap that carries bulk
// traffic. Across all connections of the process a budget (like the
// kernel's tcp_mem) shrinks every allowance it sees back to the start while
// the total held is above its pressure mark.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "stack/time.hpp"

namespace corvanta::netstack {

class SendAllowance {
public:
    static constexpr std::size_t kStart = 64 * 1024;
    static constexpr std::size_t kCap = 2 * 1024 * 1024;
    // Acknowledgements count toward a doubling only within this time of the
    // last one (or of the count's start).
    static constexpr brindle::Duration kGrowWindow = brindle::Duration::from_millis(250);
    // What the stream's write queue may hold: half the allowance, between
    // these bounds (the socket's send queue is the reservoir; the write
    // queue only hands data over to it).
    static constexpr std::size_t kQueueMin = 32 * 1024;
    static constexpr std::size_t kQueueMax = 256 * 1024;

    std::size_t limit() const { return limit_; }
    std::size_t queue_limit() const { return std::clamp(limit_ / 2, kQueueMin, kQueueMax); }

    // The application acknowledged `octets` since the last look, at `now`.
    void acknowledged(std::size_t octets, brindle::Instant now) {
        if (octets == 0) return;
        if (now.saturating_since(since_) > kGrowWindow) acked_ = 0;
        if (acked_ == 0) since_ = now;
        acked_ += octets;
    }
    // After data was moved toward the application: `held_back` when the
    // allowance, not the application's window, kept data waiting;
    // `pressure` when the budget across connections is exceeded. True when
    // the limit changed.
    bool settle(bool held_back, bool pressure) {
        const std::size_t before = limit_;
        if (pressure) {
            limit_ = kStart;
            acked_ = 0;
        } else if (held_back && acked_ >= limit_ && limit_ < kCap) {
            limit_ = std::min(limit_ * 2, kCap);
            acked_ = 0;
        }
        return limit_ != before;
    }

private:
    std::size_t limit_ = kStart;
    std::size_t acked_ = 0;
    brindle::Instant since_;
};

// What all connections of the process hold toward their applications.
class HeldBudget {
public:
    // Above this the budget is under pressure.
    static constexpr std::size_t kPressure = std::size_t(32) << 20;

    explicit HeldBudget(std::size_t pressure = kPressure) : pressure_(pressure) {}

    // The budget every stack of the process shares.
    static HeldBudget& process() {
        static HeldBudget budget;
        return budget;
    }

    // A connection now holds `held` where it held `accounted` (updated).
    void update(std::size_t& accounted, std::size_t held) {
        if (held >= accounted) {
            total_.fetch_add(held - accounted, std::memory_order_relaxed);
        } else {
            total_.fetch_sub(accounted - held, std::memory_order_relaxed);
        }
        accounted = held;
    }
    bool under_pressure() const { return total_.load(std::memory_order_relaxed) > pressure_; }
    std::size_t total() const { return total_.load(std::memory_order_relaxed); }

private:
    std::size_t pressure_;
    std::atomic<std::size_t> total_{0};
};

}  // namespace corvanta::netstack

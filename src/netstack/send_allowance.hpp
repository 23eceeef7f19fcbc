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
// kernel's tcp_mem) grants growth only while the sum of the allowances stays
// within it; a connection gives its share back when it closes. The buffers'
// storage follows the allowance, so memory follows it too.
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
    // count's start.
    static constexpr brindle::Duration kGrowWindow = brindle::Duration::from_millis(250);
    // What the stream's write queue may hold: half the allowance, between
    // these bounds (the socket's send queue is the reservoir; the write
    // queue only hands data over to it).
    static constexpr std::size_t kQueueMin = 32 * 1024;
    static constexpr std::size_t kQueueMax = 256 * 1024;

    static std::size_t queue_limit_for(std::size_t limit) { return std::clamp(limit / 2, kQueueMin, kQueueMax); }
    // What a connection with this limit may hold in all.
    static std::size_t footprint(std::size_t limit) { return limit + queue_limit_for(limit); }
    // What of that the budget counts: only the growth beyond the start.
    // Every connection has its start allowance whatever the budget says, so
    // counting it too would let a few hundred idle connections (a browser
    // holds that many) fill the budget and keep every bulk flow at its start.
    static std::size_t budgeted(std::size_t limit) { return footprint(limit) - footprint(kStart); }

    std::size_t limit() const { return limit_; }
    std::size_t queue_limit() const { return queue_limit_for(limit_); }

    // The application acknowledged `octets` since the last look, at `now`.
    void acknowledged(std::size_t octets, brindle::Instant now) {
        if (octets == 0) return;
        if (now.saturating_since(since_) > kGrowWindow) acked_ = 0;
        if (acked_ == 0) since_ = now;
        acked_ += octets;
    }
    // The limit to ask the budget for after data was moved toward the
    // application: double the present one when the application
    // acknowledged a whole allowance within the grow window while the
    // allowance (not its window) kept more waiting (`held_back`); else the
    // present one. (Not smaller when the connection runs empty: a bulk flow
    // empties its queue between bursts, and starting over each time would
    // send it one segment at a time.)
    std::size_t wanted(bool held_back) const {
        if (held_back && acked_ >= limit_ && limit_ < kCap) return std::min(limit_ * 2, kCap);
        return limit_;
    }
    // The limit the budget granted.
    void set_limit(std::size_t limit) {
        if (limit == limit_) return;
        limit_ = limit;
        acked_ = 0;
    }

private:
    std::size_t limit_ = kStart;
    std::size_t acked_ = 0;
    brindle::Instant since_;
};

// What the connections of the process may hold toward their applications
// together beyond their start footprints: the sum of their growth
// (SendAllowance::budgeted). Every connection has its start footprint;
// beyond that a connection grows only while the sum stays within the budget,
// so that many growing connections keep each other's allowances small.
class HeldBudget {
public:
    static constexpr std::size_t kBudget = std::size_t(16) << 20;

    explicit HeldBudget(std::size_t budget = kBudget) : budget_(budget) {}

    // The budget every stack of the process shares: process-wide because
    // the memory it bounds is the process's, whichever runtime holds it.
    static HeldBudget& process() {
        static HeldBudget budget;
        return budget;
    }

    // A connection's footprint goes from `granted` to `wanted` (updated):
    // always when it shrinks or `always`, else only within the budget.
    // True when granted.
    bool change(std::size_t& granted, std::size_t wanted, bool always = false) {
        if (wanted <= granted) {
            total_.fetch_sub(granted - wanted, std::memory_order_relaxed);
        } else if (always) {
            total_.fetch_add(wanted - granted, std::memory_order_relaxed);
        } else {
            std::size_t now = total_.load(std::memory_order_relaxed);
            do {
                if (now + (wanted - granted) > budget_) return false;
            } while (!total_.compare_exchange_weak(now, now + (wanted - granted), std::memory_order_relaxed));
        }
        granted = wanted;
        return true;
    }
    std::size_t total() const { return total_.load(std::memory_order_relaxed); }

private:
    std::size_t budget_;
    std::atomic<std::size_t> total_{0};
};

}  // namespace corvanta::netstack

// The descriptors that connections from outside may hold, and the reserve
// that keeps the process's own work going when they are many.
//
// A captured flow holds a socket of ours toward its destination (an agent
// client two: its own and the upstream one); how many such connections
// there are is decided by whoever opens them, any local user included.
// Everything else the process holds is few and of its own making: the
// adapter, the log, the listeners, the control API's connections (at most
// a few hundred, the oldest evicted first), the pipes of a route tool while
// it runs, a DNS query's socket. Capping the connections at the limit minus
// a reserve leaves the reserve to those: the control API can still accept,
// the route check can still start `ip`, and the stop can still remove its
// routes. A connection past the cap is refused at once, before it opens
// anything.
//
// The count is kept here rather than asked of the system: counting the open
// descriptors would itself take one, and cost a walk over all of them for
// every new connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace corvanta::base {

class DescriptorBudget : public std::enable_shared_from_this<DescriptorBudget> {
public:
    // The fewest descriptors kept back from connections, for what the
    // process needs besides them.
    static constexpr std::size_t kMinimumReserve = 128;
    // What is kept back of a process limit of `limit` descriptors: an eighth,
    // no less than kMinimumReserve, and never more than half, so that a
    // small limit still leaves connections a share.
    static std::size_t reserve_for(std::size_t limit);
    // The share of connections under `limit` (no value: no limit, no cap).
    static std::size_t capacity_for(std::optional<std::size_t> limit);

    // Room for `capacity` descriptors held by connections at once.
    static std::shared_ptr<DescriptorBudget> create(std::size_t capacity);

    // Descriptors taken; given back when it goes (also after the budget has
    // gone).
    class Share {
    public:
        Share(Share&& other) noexcept : budget_(std::move(other.budget_)), count_(other.count_) {}
        Share& operator=(Share&&) = delete;
        Share(const Share&) = delete;
        ~Share();

    private:
        friend class DescriptorBudget;
        Share(std::shared_ptr<DescriptorBudget> budget, std::size_t count)
            : budget_(std::move(budget)), count_(count) {}
        std::shared_ptr<DescriptorBudget> budget_;
        std::size_t count_;
    };

    struct Grant {
        std::optional<Share> share;  // none: refused, too few are left
        // This refusal begins a spell short of descriptors (the first since
        // the last one ended): the caller says so once.
        bool shortage_began = false;
        // This grant ends such a spell: connections have given back a
        // quarter of the room since.
        bool shortage_ended = false;
    };
    // `count` descriptors for one connection, or a refusal when that would
    // pass the capacity. Any thread.
    Grant take(std::size_t count);

    std::size_t capacity() const { return capacity_; }
    std::size_t in_use() const { return used_.load(); }

private:
    explicit DescriptorBudget(std::size_t capacity) : capacity_(capacity) {}
    void give_back(std::size_t count) { used_.fetch_sub(count); }

    const std::size_t capacity_;
    std::atomic<std::size_t> used_{0};
    std::atomic<bool> short_{false};
};

}  // namespace corvanta::base

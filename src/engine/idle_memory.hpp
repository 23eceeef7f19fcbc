// Memory back to the system once the traffic is over.
//
// Bulk traffic and bursts of connections grow the allocator's heaps; what
// they freed stays with the process until the allocator is asked to trim.
// While capture is up, a task looks at the stacks' traffic count once a
// second and, once it has stood still for a few looks after it moved, hands
// the free memory back (platform::hand_back_free_memory, on the blocking
// pool), and once more later in the same quiet spell, until traffic moves
// it again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

namespace corvanta::base {
class BlockingPool;
}

namespace corvanta::engine {

// The decision, apart from the timer: one look at the traffic count.
class IdleWatch {
public:
    // Looks in a row without traffic before the engine counts as idle.
    static constexpr int kQuietLooks = 3;
    // A second hand-back once the stack's closed connections have left
    // TIME-WAIT (10 s): what they held is freed only then, without traffic
    // that would start another spell.
    static constexpr int kLateQuietLooks = 12;
    // True at the look that finds the engine idle after traffic, and at the
    // late look of the same quiet spell.
    bool look(std::uint64_t traffic) {
        if (traffic != last_) {
            last_ = traffic;
            quiet_ = 0;
            pending_ = true;
            return false;
        }
        if (!pending_) return false;
        ++quiet_;
        if (quiet_ == kLateQuietLooks) pending_ = false;
        return quiet_ == kQuietLooks || quiet_ == kLateQuietLooks;
    }

private:
    std::uint64_t last_ = 0;
    int quiet_ = 0;
    bool pending_ = false;
};

// Runs while `running` holds (looks once a second); the hand-back blocks
// and runs on `pool`.
asio::awaitable<void> hand_back_memory_when_idle(std::shared_ptr<const std::atomic<bool>> running,
                                                 std::shared_ptr<base::BlockingPool> pool);

}  // namespace corvanta::engine

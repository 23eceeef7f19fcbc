#include "engine/process_state.hpp"

#include <mutex>
#include <optional>
#include <thread>

#include "base/broadcast.hpp"

namespace corvanta::engine {
namespace {

struct ShutdownSlot {
    std::mutex mu;  // held only for a store or a send, never across a wait
    std::optional<base::BroadcastSender> sender;
};

ShutdownSlot& shutdown_slot() {
    static auto* s = new ShutdownSlot();  // never destroyed: exit paths still use it
    return *s;
}

}  // namespace

void store_shutdown_sender(base::BroadcastSender sender) {
    std::optional<base::BroadcastSender> old;
    {
        auto& s = shutdown_slot();
        std::lock_guard g(s.mu);
        old = std::move(s.sender);
        s.sender = std::move(sender);
    }
    // The old sender is dropped outside the lock (its channel may close).
}

void stop_engine() {
    auto& s = shutdown_slot();
    std::lock_guard g(s.mu);
    if (s.sender) (void)s.sender->send();
}

bool wait_for_engine_end(std::chrono::milliseconds limit) {
    // A short poll: the flag is also dropped where nobody could notify
    // (a failed start), and this runs once per process exit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ENGINE_RUNNING.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace corvanta::engine

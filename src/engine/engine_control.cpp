#include "engine/engine_control.hpp"

#include <thread>

namespace corvanta::engine {

void EngineControl::store_shutdown_sender(base::BroadcastSender sender) {
    std::optional<base::BroadcastSender> old;
    {
        std::lock_guard g(mu_);
        old = std::move(sender_);
        sender_ = std::move(sender);
    }
    // The old sender is dropped outside the lock (its channel may close).
}

void EngineControl::stop_engine() {
    std::lock_guard g(mu_);
    if (sender_) (void)sender_->send();
}

bool EngineControl::wait_for_engine_end(std::chrono::milliseconds limit) const {
    // A short poll: the flag is also dropped where nobody could notify
    // (a failed start), and this runs once per process exit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace corvanta::engine

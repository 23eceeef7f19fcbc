/*
 * Keeps the engine's state, the live flag its workers watch and the sender that tells it to stop.
 * State changes go through move(), which checks the step, or settle(), which does not; both then
 * update the live flag. The sender is guarded by mu_, while the state is atomic and can be polled
 * without the lock.
 */
#include "engine/engine_control.hpp"

#include <string>
#include <thread>

namespace corvanta::engine {

std::string_view state_name(EngineState state) {
    switch (state) {
    case EngineState::stopped:
        return "stopped";
    case EngineState::starting:
        return "starting";
    case EngineState::running:
        return "running";
    case EngineState::stopping:
        return "stopping";
    }
    return "unknown";
}

bool transition_allowed(EngineState from, EngineState to) {
    using S = EngineState;
    switch (from) {
    case S::stopped:
        return to == S::starting;
    case S::starting:
        // A start can be told to stop before it reaches running, or end at once when no engine was
        // built.
        return to == S::running || to == S::stopping || to == S::stopped;
    case S::running:
        return to == S::stopping;
    case S::stopping:
        return to == S::stopped;
    }
    return false;
}

namespace {

bool is_live(EngineState s) { return s == EngineState::starting || s == EngineState::running; }

}  // namespace

EngineControl::EngineControl(EngineState initial, bool capturing)
    : state_(initial), live_(std::make_shared<std::atomic<bool>>(is_live(initial))) {
    capture_->set(capturing);
}

void EngineControl::settle(EngineState to) {
    state_.store(to);
    live_->store(is_live(to));
}

base::VoidResult EngineControl::move(EngineState from, EngineState to) {
    if (transition_allowed(from, to)) {
        EngineState expected = from;
        // The exchange lets only one of two competing starts win. On failure expected holds the
        // actual state, so a start attempted while running reports "engine state running cannot
        // become starting".
        if (state_.compare_exchange_strong(expected, to)) {
            live_->store(is_live(to));
            return base::ok();
        }
        from = expected;
    }
    return base::Error("engine state " + std::string(state_name(from)) + " cannot become " +
                       std::string(state_name(to)));
}

void EngineControl::store_shutdown_sender(base::BroadcastSender sender) {
    std::optional<base::BroadcastSender> old;
    {
        std::lock_guard g(mu_);
        old = std::move(sender_);
        sender_ = std::move(sender);
    }
    // The old sender is dropped outside the lock (its channel may close).
}

void EngineControl::drop_shutdown_sender() {
    std::optional<base::BroadcastSender> old;
    {
        std::lock_guard g(mu_);
        old = std::move(sender_);
        // Moving from an optional leaves it engaged, so without the reset stop_engine() would
        // still find a sender here.
        sender_.reset();
    }
}

void EngineControl::stop_engine() {
    std::lock_guard g(mu_);
    if (sender_) (void)sender_->send();
}

bool EngineControl::wait_for_engine_end(std::chrono::milliseconds limit) const {
    // A short poll: the state also ends where nobody could notify (a failed
    // start), and this runs once per process exit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The state is tested before the deadline, so a zero limit still returns true when the engine
    // is stopped. With a limit of 25 ms, the checks fall at about 0, 10, 20 and 30 ms, and the
    // last gives up.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace corvanta::engine

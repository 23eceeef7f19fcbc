// Where an engine is in its life, whether it captures, and how it is told to
// stop: the part of a Runtime that exit paths (Ctrl+C, the control API's exit
// and restart, the desktop program's quit and the crash path, all through the
// hosting program's Service) use to stop the engine and wait for its routes
// to go. Each hosting program's Runtime owns one; every exit and crash path
// already holds that Runtime, so no process-wide copy exists.
//
// Everybody may read; only the engine's own life (Engine::run and the start
// in engine_start.hpp) moves the state, and only the pieces the engine hands
// its capture flag to switch capture.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/broadcast.hpp"
#include "base/result.hpp"

namespace corvanta::engine {

class Engine;
class EngineStart;

// stopped -> starting (a start), starting -> running (capture set up or
// compatibility mode), starting | running -> stopping (the shutdown signal),
// stopping -> stopped (its routes gone), starting -> stopped (the engine
// could not be built).
enum class EngineState { stopped, starting, running, stopping };

std::string_view state_name(EngineState state);
bool transition_allowed(EngineState from, EngineState to);

// Whether packets are captured through the adapter and the stack is up. The
// capture set-up, the stack drivers' fail-safe and the route check switch it.
class CaptureFlag {
public:
    bool on() const { return on_.load(); }
    void set(bool on) { on_.store(on); }
    // Turns it off; whether it was on (the one who turned it off acts).
    bool turn_off() { return on_.exchange(false); }
    const std::atomic<bool>& value() const { return on_; }

private:
    std::atomic<bool> on_{false};
};

class EngineControl {
public:
    // A fresh runtime's control: stopped, nothing captured. A piece tested
    // alone may be given a control already in another state.
    explicit EngineControl(EngineState initial = EngineState::stopped, bool capturing = false);
    EngineControl(const EngineControl&) = delete;
    EngineControl& operator=(const EngineControl&) = delete;

    EngineState state() const { return state_.load(); }
    // From the start of an engine until it has ended, its route clean-up
    // included: whoever waits for it to drop knows the engine's routes are gone.
    bool running() const { return state() != EngineState::stopped; }
    // Until the engine has been told to stop: the packet workers, the route
    // check and the idle watch go on only while this holds.
    bool live() const { return live_->load(); }
    // The same, for the workers that watch it on their own (the packet
    // reader thread, the idle watch, the stack drivers, the route check).
    std::shared_ptr<const std::atomic<bool>> live_flag() const { return live_; }
    bool capture_active() const { return capture_->on(); }

    // Sends the shutdown signal on the stored sender, if any; the sender
    // stays stored. Does not wait for the engine to stop; harmless when none
    // runs.
    void stop_engine();

    // Blocks until no engine runs (state stopped), at most `limit`; true
    // when none runs. For exit paths that must not end the process while the
    // engine still deletes its routes.
    bool wait_for_engine_end(std::chrono::milliseconds limit) const;

private:
    friend class Engine;
    friend class EngineStart;

    // Moves from `from` to `to` when the state is `from` and the step is
    // one the life takes; otherwise an error naming both (nothing changes).
    base::VoidResult move(EngineState from, EngineState to);
    // Moves to `to` from whatever the state is; the end of a life that must
    // happen whatever came before.
    void settle(EngineState to);
    const std::shared_ptr<CaptureFlag>& capture() const { return capture_; }

    // Keeps `sender` as the running engine's shutdown sender, dropping the
    // one kept before (its channel closes when that was its last sender).
    void store_shutdown_sender(base::BroadcastSender sender);
    // Drops the stored sender; its channel closes when it was the last.
    void drop_shutdown_sender();

    std::atomic<EngineState> state_;
    // Follows state_ (starting or running), for the workers.
    const std::shared_ptr<std::atomic<bool>> live_;
    const std::shared_ptr<CaptureFlag> capture_ = std::make_shared<CaptureFlag>();
    std::mutex mu_;  // held only for a store or a send, never across a wait
    std::optional<base::BroadcastSender> sender_;
};

}  // namespace corvanta::engine

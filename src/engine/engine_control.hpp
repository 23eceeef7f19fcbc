// Whether an engine runs and captures, and how it is told to stop: the part
// of a Runtime that exit paths (Ctrl+C, the control API's exit and restart,
// the desktop program's last clean-up) use to stop the engine and wait for
// its routes to go. Each hosting program's Runtime owns one; every exit and
// crash path already holds that Runtime, so no process-wide copy exists.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/broadcast.hpp"

namespace corvanta::engine {

class EngineControl {
public:
    EngineControl() = default;
    EngineControl(const EngineControl&) = delete;
    EngineControl& operator=(const EngineControl&) = delete;

    // From the start of an engine until it has ended, its route clean-up
    // included: whoever waits for it to drop knows the engine's routes are gone.
    std::atomic<bool> running{false};
    // While packets are captured through the adapter and the stack is up.
    std::atomic<bool> capture_active{false};

    // Keeps `sender` as the running engine's shutdown sender, dropping the
    // one kept before (its channel closes when that was its last sender).
    void store_shutdown_sender(base::BroadcastSender sender);

    // Sends the shutdown signal on the stored sender, if any; the sender
    // stays stored. Does not wait for the engine to stop; harmless when none
    // runs.
    void stop_engine();

    // Blocks until no engine runs (`running` is false), at most `limit`;
    // true when none runs. For exit paths that must not end the process
    // while the engine still deletes its routes.
    bool wait_for_engine_end(std::chrono::milliseconds limit) const;

private:
    std::mutex mu_;  // held only for a store or a send, never across a wait
    std::optional<base::BroadcastSender> sender_;
};

}  // namespace corvanta::engine

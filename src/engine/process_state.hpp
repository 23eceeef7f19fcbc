// The little engine state that lives once per process rather than in the
// Runtime (engine/runtime.hpp) that the hosting program hands around:
//
//   ENGINE_RUNNING, WINTUN_ACTIVE   whether an engine runs, whether it captures
//   SHUTDOWN_SENDER                 how stop_engine reaches the running engine
//
// They are here because exit and crash paths (Ctrl+C, the control API's exit
// and restart, the desktop program's last clean-up) must stop the engine and
// wait for its routes to go without holding any handle, also while other
// statics already go away: the flags need no construction and the sender's
// holder is never destroyed. Only engine/ and the programs' start-up include
// this header; everyone else asks the Runtime.
#pragma once

#include <atomic>
#include <chrono>

namespace corvanta::base {
class BroadcastSender;
}

namespace corvanta::engine {

// From the start of an engine until it has ended, its route clean-up
// included: whoever waits for it to drop knows the engine's routes are gone.
inline constinit std::atomic<bool> ENGINE_RUNNING{false};
// While packets are captured through the adapter and the stack is up.
inline constinit std::atomic<bool> WINTUN_ACTIVE{false};

// SHUTDOWN_SENDER: keeps `sender` as the running engine's shutdown sender,
// dropping the one kept before (its channel closes when that was its last
// sender).
void store_shutdown_sender(base::BroadcastSender sender);

// Sends the shutdown signal on the stored sender, if any; the sender stays
// stored. Does not wait for the engine to stop; harmless when none runs.
void stop_engine();

// Blocks until no engine runs (ENGINE_RUNNING is false), at most `limit`;
// true when none runs. For exit paths that must not end the process while
// the engine still deletes its routes.
bool wait_for_engine_end(std::chrono::milliseconds limit);

}  // namespace corvanta::engine

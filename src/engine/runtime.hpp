// What a running service shares between its traffic engine and its control
// API: the connection tracker, the fake-IP pool, the outbound dispatcher's
// slot and the capture status. The hosting program (`corvanta run`, the
// desktop program) makes one Runtime and hands it to the engine and to the
// control API's state; nothing reaches it any other way, so a test builds
// its own and starts from a clean state.
//
// The running flags and the shutdown sender are not in here but in
// engine/process_state.hpp: exit and crash paths must reach those without a
// handle. The Runtime's engine functions below read and use them.
#pragma once

#include <chrono>
#include <memory>

#include "base/snapshot_slot.hpp"
#include "engine/capture_status.hpp"

namespace corvanta::proxy {
class OutboundDispatcher;
}

namespace corvanta::engine {

class ConnectionTracker;
class FakeIpPool;

// The dispatcher is immutable once built; the slot hands out the current one
// without waiting and is replaced as a whole, so a flow keeps the dispatcher
// it took while a new one is put in place.
using DispatcherSlot = base::SnapshotSlot<proxy::OutboundDispatcher>;

class Runtime {
public:
    // An empty tracker and pool, a dispatcher of the built-in outbounds only
    // (an engine puts its own in place when it is made), no capture.
    Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Captured flows and traffic per application.
    const std::shared_ptr<ConnectionTracker>& tracker() const { return tracker_; }
    // Which domain each fake address stands for.
    const std::shared_ptr<FakeIpPool>& fake_ip() const { return fake_ip_; }
    // The outbound dispatcher that flows use.
    const std::shared_ptr<DispatcherSlot>& dispatcher() const { return dispatcher_; }
    CaptureStatus& capture() { return capture_; }
    const CaptureStatus& capture() const { return capture_; }

    // Whether an engine runs, and whether it captures (ENGINE_RUNNING,
    // WINTUN_ACTIVE).
    bool engine_running() const;
    bool capture_active() const;
    // Sends the engine its shutdown signal (harmless when none runs) and
    // waits at most `limit` until it has ended, its route clean-up included;
    // true when none runs any more.
    bool stop_engine_and_wait(std::chrono::milliseconds limit) const;
    // Deletes the split routes on this runtime's adapter without any record;
    // ignores every outcome, usable from any thread at any time.
    void cleanup_split_routes() const;

private:
    const std::shared_ptr<ConnectionTracker> tracker_;
    const std::shared_ptr<FakeIpPool> fake_ip_;
    const std::shared_ptr<DispatcherSlot> dispatcher_;
    CaptureStatus capture_;
};

}  // namespace corvanta::engine

// What a running service shares between its traffic engine and its control
// API: the connection tracker, the fake-IP pool, the outbound dispatcher's
// slot, the direct path (physical card and direct resolver), the capture
// status, the engine control (engine state, capture flag, shutdown sender)
// and the blocking pool the engine waits on. The hosting program's Service
// (`corvanta run`, the desktop program) makes one Runtime and hands it to
// the engine and to the control API's state; nothing reaches it any other
// way, so a test builds its own and starts from a clean state.
#pragma once

#include <chrono>
#include <memory>

#include "base/descriptor_budget.hpp"
#include "base/snapshot_slot.hpp"
#include "engine/capture_status.hpp"
#include "engine/engine_control.hpp"
#include "engine/os_services.hpp"
#include "proxy/direct_resolver.hpp"

namespace corvanta::proxy {
class OutboundDispatcher;
}
namespace corvanta::base {
class BlockingPool;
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
    // An empty tracker and pool, a direct path of its own (no card known, an
    // empty DNS cache), a dispatcher of the built-in outbounds only
    // (an engine puts its own in place when it is made), no capture; the
    // engine and the clean-up work through `os`, and wait for blocking work
    // on `blocking` (null: the process's blocking pool). `control` is a
    // stopped one of its own unless given (a piece tested alone may want
    // one in another state).
    explicit Runtime(OsServices os = host_os_services(), std::shared_ptr<base::BlockingPool> blocking = nullptr,
                     std::shared_ptr<EngineControl> control = nullptr);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Captured flows and traffic per application.
    const std::shared_ptr<ConnectionTracker>& tracker() const { return tracker_; }
    // Which domain each fake address stands for.
    const std::shared_ptr<FakeIpPool>& fake_ip() const { return fake_ip_; }
    // The outbound dispatcher that flows use.
    const std::shared_ptr<DispatcherSlot>& dispatcher() const { return dispatcher_; }
    // The card and resolver that this runtime's outbounds go out by; the
    // capture status publishes the card to it.
    const proxy::DirectPathHandle& direct() const { return direct_; }
    CaptureStatus& capture() { return capture_; }
    const CaptureStatus& capture() const { return capture_; }
    // The engine state, the capture flag and the shutdown sender; shared,
    // so that the engine's detached tasks may hold it on their own.
    const std::shared_ptr<EngineControl>& control() const { return control_; }
    const OsServices& os() const { return os_; }
    // Where the engine's owner lookups, route checks and memory hand-backs
    // wait for the system.
    const std::shared_ptr<base::BlockingPool>& blocking() const { return blocking_; }
    // The descriptors captured flows may hold: the limit in force when the
    // runtime was made (`os.descriptor_limit`) less a reserve.
    const std::shared_ptr<base::DescriptorBudget>& descriptors() const { return descriptors_; }

    // Whether an engine is in its life (starting to stopping), and whether
    // it captures.
    bool engine_running() const;
    bool capture_active() const;
    // Sends the engine its shutdown signal (harmless when none runs) and
    // waits at most `limit` until it has ended, its route clean-up included;
    // true when none runs any more.
    bool stop_engine_and_wait(std::chrono::milliseconds limit) const;
    // Deletes our routes without the route manager (engine::
    // cleanup_split_routes): the split routes on this runtime's adapter and
    // the bypass routes; ignores every outcome, usable from any thread at
    // any time.
    void cleanup_split_routes() const;

private:
    const std::shared_ptr<ConnectionTracker> tracker_;
    const std::shared_ptr<FakeIpPool> fake_ip_;
    const proxy::DirectPathHandle direct_;  // before the dispatcher and the capture status, which use it
    const std::shared_ptr<DispatcherSlot> dispatcher_;
    CaptureStatus capture_;
    const std::shared_ptr<EngineControl> control_;
    const std::shared_ptr<base::DescriptorBudget> descriptors_;  // before os_, made from the limit it gives
    const OsServices os_;
    const std::shared_ptr<base::BlockingPool> blocking_;
};

}  // namespace corvanta::engine

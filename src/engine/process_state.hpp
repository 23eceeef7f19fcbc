// The state that exists once per process around the traffic engine, listed
// here and owned by one object in process_state.cpp:
//
//   ENGINE_RUNNING, WINTUN_ACTIVE   whether an engine runs, whether it captures
//   DISPATCHER_SLOT                 the outbound dispatcher that flows use
//   SHUTDOWN_SENDER                 how stop_engine reaches the background engine
//   fake-IP pool                    which domain each fake address stands for
//   connection tracker              captured flows and traffic per application
//   clean-up adapter                whose split routes cleanup_split_routes deletes
//   capture routes                  the running capture's route manager and the
//                                   physical default route, for the hot update
//   physical card                   the card index published while an engine runs
//
// Each is created on first use and never destroyed: exit and crash paths
// still stop the engine and delete routes while other statics go away. The
// engine's runs, its background start and stop and the control API's
// reload all meet here; engine-level state that a later need adds belongs
// here too.
//
// The layers below keep their own process-wide state, so that a program
// without an engine (the agent) can use the outbounds: the card index that
// direct sockets bind to (proxy/physical_interface.hpp), the direct DNS
// resolver with its cache (proxy/direct_resolver.hpp) and the pool for
// blocking work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/snapshot_slot.hpp"
#include "platform/default_route.hpp"

namespace corvanta::base {
class BroadcastSender;
}
namespace corvanta::proto {
struct CorvantaConfig;
}
namespace corvanta::proxy {
class OutboundDispatcher;
}

namespace corvanta::engine {

class ConnectionTracker;
class FakeIpPool;
struct SharedRouteManager;

// From the start of an engine until it has ended, its route clean-up
// included: whoever waits for it to drop knows the engine's routes are gone.
inline constinit std::atomic<bool> ENGINE_RUNNING{false};
// While packets are captured through the adapter and the stack is up.
inline constinit std::atomic<bool> WINTUN_ACTIVE{false};

bool is_engine_running();
bool is_wintun_active();

// DISPATCHER_SLOT. The dispatcher is immutable once built; the slot hands
// out the current one without waiting and is replaced as a whole, so a flow
// keeps the dispatcher it took while a new one is put in place.
using DispatcherSlot = base::SnapshotSlot<proxy::OutboundDispatcher>;

// A handle to DISPATCHER_SLOT; the first call creates it with a dispatcher
// built from this configuration's outbounds.
std::shared_ptr<DispatcherSlot> dispatcher_slot(const proto::CorvantaConfig& config);

// SHUTDOWN_SENDER: keeps `sender` as the background engine's shutdown
// sender, dropping the one kept before (its channel closes when that was its
// last sender).
void store_shutdown_sender(base::BroadcastSender sender);

// Sends the shutdown signal on the stored sender, if any; the sender stays
// stored. Does not wait for the engine to stop; harmless when none runs.
void stop_engine();

// Blocks until no engine runs (ENGINE_RUNNING is false), at most `limit`;
// true when none runs. For exit paths that must not end the process while
// the engine still deletes its routes.
bool wait_for_engine_end(std::chrono::milliseconds limit);

// The fake-IP pool, created empty on first use (also FakeIpPool::global).
std::shared_ptr<FakeIpPool> fake_ip_pool();

// The connection tracker, created empty on first use.
std::shared_ptr<ConnectionTracker> connection_tracker();

// The adapter of the latest RouteManager of this process (the default
// adapter name before one is made): cleanup_split_routes deletes the split
// routes on this adapter only.
void set_cleanup_adapter_name(std::string name);
std::string cleanup_adapter_name();

// What the running capture uses for routes through the physical card: its
// route manager and the physical default route found at start. The engine
// publishes it once the adapter's routes are set and withdraws it at its
// clean-up, so that hot-update routes are recorded (and removed) with the
// rest, and use the card found before the split routes existed.
struct CaptureRoutes {
    std::shared_ptr<SharedRouteManager> manager;
    platform::DefaultRoute physical;
};
void publish_capture_routes(CaptureRoutes routes);
void withdraw_capture_routes();
std::optional<CaptureRoutes> capture_routes();

// The physical card that direct sockets bind to: published when a run finds
// the default route, back to 0 (ordinary routing) when the run ends, since
// the card may have changed by the time direct sockets are made again.
void publish_physical_card(std::uint32_t if_index);
void withdraw_physical_card();

}  // namespace corvanta::engine

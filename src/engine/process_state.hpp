// State that exists once per process around the traffic engine: whether an
// engine runs, whether traffic is captured, the outbound dispatcher in use,
// and the routes of the running capture for the outbound hot update.
//
// The dispatcher is immutable once built; the slot hands out the current one
// without waiting and is replaced as a whole, so a flow keeps the dispatcher
// it took while a new one is put in place.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/snapshot_slot.hpp"
#include "engine/route_manager.hpp"
#include "platform/default_route.hpp"
#include "proto/config.hpp"
#include "proxy/dispatcher.hpp"

namespace corvanta::engine {

// From the start of an engine until it has ended.
inline constinit std::atomic<bool> ENGINE_RUNNING{false};
// While packets are captured through the adapter and the stack is up.
inline constinit std::atomic<bool> WINTUN_ACTIVE{false};

bool is_engine_running();
bool is_wintun_active();

using DispatcherSlot = base::SnapshotSlot<proxy::OutboundDispatcher>;

// A handle to the process-wide DISPATCHER_SLOT; the first call creates it
// with a dispatcher built from this configuration's outbounds.
std::shared_ptr<DispatcherSlot> dispatcher_slot(const proto::CorvantaConfig& config);

// The route manager of one engine run, behind the blocking mutex that the
// run, the stack driver's fail-safe and the outbound hot update share; held
// for whole sequences of route commands, never across a wait.
struct SharedRouteManager {
    explicit SharedRouteManager(std::string adapter_name) : routes(std::move(adapter_name)) {}
    SharedRouteManager(std::string adapter_name, base::CommandRunner& runner, const platform::RouteCommands& commands)
        : routes(std::move(adapter_name), runner, commands) {}
    std::mutex mu;
    RouteManager routes;
};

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

}  // namespace corvanta::engine

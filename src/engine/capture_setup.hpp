// The capture set-up of one engine run: find the physical card, open the
// adapter, give it its address, DNS server and routes, build the user-space
// stack and start the packet workers. Without a physical card or an adapter
// the run stays in compatibility mode: nothing is captured, the rest of the
// service works, and the run still waits and cleans up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "engine/capture_status.hpp"
#include "engine/engine.hpp"
#include "engine/os_services.hpp"
#include "engine/route_manager.hpp"
#include "platform/default_route.hpp"
#include "platform/route_lookup.hpp"
#include "platform/tun_adapter.hpp"

namespace corvanta::engine {

// What the set-up leaves to the run's clean-up.
struct CaptureHandles {
    // The run's route manager, shared with the stack driver's fail-safe and,
    // once the adapter's routes are set, with the outbound hot update.
    std::shared_ptr<SharedRouteManager> routes;
    // The session the packet workers use; empty in compatibility mode and
    // after a failed stack build.
    std::shared_ptr<platform::TunSession> session;
    // The packet writers still running (packet_pumps.hpp), which the stop
    // waits for.
    std::shared_ptr<std::atomic<std::size_t>> writers = std::make_shared<std::atomic<std::size_t>>(0);
};

// Under the route manager's lock: removes routes a killed run left behind,
// sets the adapter's address, the proxy servers' bypass routes (found
// through `bypass_lookups`), its DNS server and the split routes, checks through `lookup` that each split
// prefix really leads into the adapter (`adapter_index`), then adds the local
// prefixes through the physical card and publishes the routes for hot
// updates in `status`. False when the address or a split route could not be set,
// another route takes precedence or the lookup could not be made: each cause
// is logged at warn, every route added is removed again, and the run must
// stay in compatibility mode, for rules that are not enforced must never be
// reported as enforced.
bool set_adapter_routes(const std::shared_ptr<SharedRouteManager>& routes, const proto::CorvantaConfig& config,
                        const std::string& ip, const platform::DefaultRoute& physical, std::uint32_t adapter_index,
                        const RouteLookup& lookup, const BypassLookups& bypass_lookups, CaptureStatus& status);

// While capture runs, under the route manager's lock: true when every split
// prefix still leads into the adapter, after adding again the split routes
// that are gone (removed by hand, by another program, by a second instance
// of ours); false, logged, when they cannot be put back: every route the
// run added is then removed, as at a failed start, for the capture is not
// in place. An error when a lookup could not be made (no descriptor left
// to start `ip`, say): that tells nothing about the routes, and no route is
// removed. Nothing is touched once `active` is false (the run is stopping
// and removes its routes itself).
base::Result<bool> restore_split_routes(SharedRouteManager& routes, std::uint32_t adapter_index,
                                        const RouteLookup& lookup, const std::atomic<bool>& active);

// Works through the runtime's OS services (Runtime::os). Logs the adapter
// library and settings, names the run's adapter and
// publishes the physical card in the engine's runtime, then
// either captures (the capture flag set once the stack exists, the workers
// started on `executor` and not awaited) or logs why it stays in
// compatibility mode. Every failure is logged here; none is returned. An
// adapter that another process holds (a running instance) is never named:
// this run's clean-up then leaves its routes alone. While capture runs, a
// task checks the split routes every few seconds (restore_split_routes) and
// ends the capture (capture flag false) when they cannot be restored; a
// check that could not be made keeps the capture and is tried again.
CaptureHandles set_up_capture(const Engine& engine, const asio::any_io_executor& executor);

// The adapter address up to its first "/" (the whole text without one).
std::string adapter_ip_text(const std::string& address);

// IPv4 requires every link to carry 576-byte packets; a smaller configured
// MTU is raised to that, with a warning.
inline constexpr std::uint16_t kMinimumMtu = 576;
std::uint16_t clamp_mtu(std::uint16_t configured);

}  // namespace corvanta::engine

// The adapter's address, DNS server and routes, set through the system's
// command-line tools and undone again.
//
// A RouteManager lives for one engine run and records every route it added,
// so that `remove_all` (also run by its destructor) deletes exactly those.
// `cleanup_split_routes` removes our routes without the manager, from exit,
// restart and crash paths (Runtime::cleanup_split_routes names the adapter
// and hands on the run's bypass record).
//
// No lock of its own: the engine keeps it behind a mutex that start-up,
// shut-down and the stack driver's fail-safe hold for whole sequences
// (SharedRouteManager).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_runner.hpp"
#include "base/result.hpp"
#include "engine/bypass_record.hpp"
#include "platform/route_commands.hpp"

namespace corvanta::engine {

class RouteManager {
public:
    RouteManager(std::string adapter_name, base::CommandRunner& runner, const platform::RouteCommands& commands);
    ~RouteManager();
    RouteManager(const RouteManager&) = delete;
    RouteManager& operator=(const RouteManager&) = delete;

    // Static address of the adapter. A command that runs but fails is logged
    // with its output and reported as an error: without the address no route
    // through the adapter can work.
    base::VoidResult set_address(std::string_view ip, std::string_view mask);
    // DNS server of the adapter. A command that runs but fails is logged and
    // counts as success.
    base::VoidResult set_dns(std::string_view dns);
    // A route through the adapter; `prefix` is "a.b.c.d/len" or a bare
    // address (length 32). Recorded when the command succeeded, or when it
    // failed only because the route is a leftover of ours (Windows); any
    // other failure is an error with the command's output as its cause.
    base::VoidResult add_route(std::string_view prefix, std::uint32_t metric);
    // A route through the physical card; a bare address gets "/32".
    // Recorded (once per prefix) and reported as add_route.
    base::VoidResult add_bypass_route(std::string_view prefix, std::uint32_t if_index, std::string_view gateway);
    // Deletes the recorded bypass route with this prefix ("a.b.c.d/len"),
    // outcome ignored, and forgets it; nothing for a prefix not recorded.
    void remove_bypass_route(std::string_view cidr);
    // Removes the routes a killed run of ours left behind, where our routes
    // carry a mark (Linux); its outcome is only logged.
    void remove_leftovers();
    // Deletes every recorded route and forgets it. A delete that ran counts
    // as done whatever it said; one that could not start is tried again, in
    // kRemoveRounds rounds with pauses from kFirstRemovePause, doubling
    // (0.6 s in all). Routes still not deleted then stay on record (the next
    // call, at the latest the destructor's, tries again) and are logged.
    void remove_all();
    static constexpr int kRemoveRounds = 6;
    static constexpr std::chrono::milliseconds kFirstRemovePause{20};

    const std::string& adapter_name() const { return adapter_name_; }
    const std::vector<std::string>& split_routes() const { return split_routes_; }
    std::vector<BypassRoute> bypass_routes() const { return bypass_->routes(); }
    bool has_bypass_route(std::string_view cidr) const { return bypass_->contains(cidr); }
    // The record of the bypass routes, for the stateless clean-up.
    std::shared_ptr<const BypassRecord> bypass_record() const { return bypass_; }

private:
    std::string adapter_name_;
    base::CommandRunner& runner_;
    const platform::RouteCommands& commands_;
    std::vector<std::string> split_routes_;
    const std::shared_ptr<BypassRecord> bypass_ = std::make_shared<BypassRecord>();
};

// The route manager of one engine run, behind the blocking mutex that the
// run, the stack driver's fail-safe and the outbound hot update share; held
// for whole sequences of route commands, never across a wait.
struct SharedRouteManager {
    SharedRouteManager(std::string adapter_name, base::CommandRunner& runner, const platform::RouteCommands& commands)
        : routes(std::move(adapter_name), runner, commands) {}
    std::mutex mu;
    RouteManager routes;
    // The prefixes of the proxy servers' host routes among the bypass
    // routes (outbound_bypass.hpp), so that a hot update removes those the
    // new configuration no longer needs. Guarded by `mu`.
    std::vector<std::string> server_routes;
};

// Deletes our routes without a route manager: the split routes 0.0.0.0/1,
// 128.0.0.0/1 and 198.18.0.0/15 on `adapter_name`, then the bypass routes,
// by our mark where routes carry one (all of them, a killed run's too),
// else those of `bypasses` (a run's record). Nothing at all for an empty
// name (another instance holds the adapter). Keeps no state, logs nothing,
// ignores every outcome; usable from any thread at any time.
void cleanup_split_routes(base::CommandRunner& runner, const platform::RouteCommands& commands,
                          std::string_view adapter_name, const std::vector<BypassRoute>& bypasses);

}  // namespace corvanta::engine

// GET /api/flows (the live TCP connections, each with the rule and outbound
// the engine gave it when it captured it, or else as the rules route it now,
// fed into the connection tracker) and GET /api/processes (the processes of a
// node with the rule each would meet, and the rule applications that are not
// running).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "control/routes/route_handler.hpp"

namespace corvanta::proto {
struct FlowMeta;
struct ProcessInfo;
struct RuleConfig;
}  // namespace corvanta::proto
namespace corvanta::router {
class RuleEngine;
}
namespace corvanta::engine {
class ConnectionTracker;
class FakeIpPool;
}  // namespace corvanta::engine
namespace corvanta::proxy {
class OutboundDispatcher;
}

namespace corvanta::control {

// Lists flows at most.
inline constexpr std::size_t kMaxListedFlows = 80;

// The flow list's body: every connection observed in `tracker` (domain from
// `pool` for routing only; a captured one keeps the rule and outbound the
// tracker recorded), then the proxied ones first, largest first, cut to
// kMaxListedFlows.
std::string flow_list_body(const std::vector<proto::FlowMeta>& live, const router::RuleEngine& rules,
                           engine::ConnectionTracker& tracker, const engine::FakeIpPool& pool);

// Whether one application of a rule entry (a ";" piece) names a running
// process (ASCII case folded): equal, equal without ".exe",
// msedge.exe/edge.exe, or the application without "*" inside the name.
bool assigned_app_matches(std::string_view process_name, std::string_view app);

// The process list's body: `processes` each with the rules' decision and its
// assigned outbound, then every rule application (each ";" piece of an
// entry, as the rules read it) no listed entry names. Each entry also says
// which outbound of `outbounds` its connections would really go through
// (the first proxy outbound for "local-socks", say) and whether that one
// blocks them.
std::string process_list_body(const std::vector<proto::ProcessInfo>& processes, const router::RuleEngine& rules,
                              const std::vector<proto::RuleConfig>& configured,
                              const proxy::OutboundDispatcher& outbounds);

// An account other than the owners sees its own connections only
// (control/routes/visible_connections.hpp).
RouteTask handle_flows(ApiState& state, const HttpRequest& request);
RouteTask handle_processes(ApiState& state, const HttpRequest& request);

}  // namespace corvanta::control

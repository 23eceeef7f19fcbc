// GET /api/traffic/stats: the traffic of the whole computer per application,
// from the connection tracker's counters merged with the live TCP table
// (each captured connection with the outbound the engine gave it, the others
// as the rules route them now).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/routes/route_handler.hpp"

namespace corvanta::proto {
struct FlowMeta;
}
namespace corvanta::router {
class RuleEngine;
}
namespace corvanta::engine {
struct AppTrafficSnapshot;
class ConnectionTracker;
}  // namespace corvanta::engine

namespace corvanta::control {

// The reply body: keys in ascending order, at most 8 top rows (the totals
// count them all; the proxied total counts each application's proxied
// bytes). `live` are the system's connections in table order, `tracker`
// tells the captured ones' outbounds, `apps` are its per-application
// counters, `bars` the speed chart.
std::string traffic_stats_body(const std::vector<proto::FlowMeta>& live, const router::RuleEngine& rules,
                               const engine::ConnectionTracker& tracker,
                               const std::vector<engine::AppTrafficSnapshot>& apps,
                               const std::vector<std::uint64_t>& bars);

RouteTask handle_traffic_stats(ApiState& state, const HttpRequest& request);

}  // namespace corvanta::control

// GET /api/traffic/stats: the traffic of the whole computer per application,
// from the connection tracker's counters merged with the live TCP table
// (each captured connection with the outbound the engine gave it, the others
// as the rules route them now); for an account other than the owners, that
// of its own connections open now.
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

// Per-application counters of the connections of `live` alone, as
// traffic_stats_body takes them: their bytes as the engine counted them
// (none for a connection it did not capture), the proxied ones under the
// outbound that carried them; each application's outbound and proxy flag
// those of its first connection (the engine's, else the rules' now).
std::vector<engine::AppTrafficSnapshot> live_app_traffic(const std::vector<proto::FlowMeta>& live,
                                                         const router::RuleEngine& rules,
                                                         const engine::ConnectionTracker& tracker);

// An account other than the owners gets the statistics of its own
// connections open now (control/routes/visible_connections.hpp).
RouteTask handle_traffic_stats(ApiState& state, const HttpRequest& request);

}  // namespace corvanta::control

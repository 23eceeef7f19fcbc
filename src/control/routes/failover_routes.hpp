// The failover settings (read, and changed key by key), the failover event
// log, and the two routes the agents report to.
#pragma once

#include "control/routes/route_handler.hpp"

namespace corvanta::control {

RouteTask handle_failover_settings(ApiState& state, const HttpRequest& request);
RouteTask handle_failover_events(ApiState& state, const HttpRequest& request);
RouteTask handle_agent_register(ApiState& state, const HttpRequest& request);
RouteTask handle_agent_heartbeat(ApiState& state, const HttpRequest& request);

}  // namespace corvanta::control

// Sending applications to an outbound, and the built-in application presets:
// both edit the rule list for the caller.
#pragma once

#include "control/routes/route_handler.hpp"

namespace corvanta::control {

RouteTask handle_rules_assign(ApiState& state, const HttpRequest& request);  // passes on a body that does not read
RouteTask handle_rules_preset(ApiState& state, const HttpRequest& request);  // passes on a body that does not read

}  // namespace corvanta::control

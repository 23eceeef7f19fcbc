// The rule list: read it, save one rule (replace by position or insert in
// front of the catch-all rule), delete one by position, move one.
#pragma once

#include "control/routes/route_handler.hpp"

namespace corvanta::control {

RouteTask handle_rules_list(ApiState& state, const HttpRequest& request);
RouteTask handle_rule_save(ApiState& state, const HttpRequest& request);       // passes on a body that does not read
RouteTask handle_rule_delete(ApiState& state, const HttpRequest& request);
RouteTask handle_rule_reorder(ApiState& state, const HttpRequest& request);    // passes on a bad body or position

}  // namespace corvanta::control

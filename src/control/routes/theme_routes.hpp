// GET and POST /api/system/theme: the dashboard's stored colour theme.
#pragma once

#include "control/routes/route_handler.hpp"

namespace corvanta::control {

// {"theme":<stored theme>}
RouteTask handle_theme_get(ApiState& state, const HttpRequest& request);
// Stores "light", "dark" or (for anything else) "system";
// {"success":true,"theme":<stored>}
RouteTask handle_theme_post(ApiState& state, const HttpRequest& request);

}  // namespace corvanta::control

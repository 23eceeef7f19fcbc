// GET and POST /api/system/theme: the dashboard's stored colour theme.
#pragma once

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "control/state/api_state.hpp"
#include "control/server/http_framing.hpp"
#include "control/routes/route_table.hpp"

namespace corvanta::control {

// {"theme":<stored theme>}
asio::awaitable<base::Result<RouteOutcome>> handle_theme_get(ApiState& state, const HttpRequest& request);
// Stores "light", "dark" or (for anything else) "system";
// {"success":true,"theme":<stored>}
asio::awaitable<base::Result<RouteOutcome>> handle_theme_post(ApiState& state, const HttpRequest& request);

}  // namespace corvanta::control

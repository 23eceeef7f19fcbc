// GET "/" and "/index.html": the dashboard page.
#pragma once

#include "control/routes/route_handler.hpp"

namespace corvanta::control {

// The page reply (no Content-Length, no CORS) with the embedded page, or
// with the development file when CORVANTA_DEV_UI is exactly "1".
RouteTask handle_dashboard_page(ApiState& state, const HttpRequest& request);

}  // namespace corvanta::control

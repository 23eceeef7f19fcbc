// POST /api/launch: starts an application (a browser) pointed at a proxy
// through its own options.
#pragma once

#include "control/routes/route_handler.hpp"

namespace corvanta::control {

// Body {"app","proxy","url"}, each text or null; absent or null fields (and
// a body that does not read) take the defaults, empty texts stay.
RouteTask handle_launch(ApiState& state, const HttpRequest& request);
// {"message":"启动应用程序失败: <reason>","success":false}
base::Awaitable<std::string> launch_refusal(ApiState& state, std::string reason);

}  // namespace corvanta::control

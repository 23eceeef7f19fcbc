// The user's system settings that the API changes: POST /api/system_proxy
// (taken only when its body reads, else the 404), POST /api/system/flush_dns,
// GET and POST /api/system/autostart.
#pragma once

#include "control/routes/route_handler.hpp"

namespace corvanta::control {

// Body {"enabled":bool,"proxy":text|null}; the reply is built "success"
// first, the texts escaped.
RouteTask handle_system_proxy(ApiState& state, const HttpRequest& request);
// {"success":false,"message":"设置系统代理失败: <reason>"}
base::Awaitable<std::string> system_proxy_refusal(ApiState& state, std::string reason);
// Clears the fake-IP pool, then the system's DNS cache.
RouteTask handle_flush_dns(ApiState& state, const HttpRequest& request);
// The AutostartStatus in field order.
RouteTask handle_autostart_get(ApiState& state, const HttpRequest& request);
// Body {"enabled":bool,"minimized":bool|null}; one that does not read
// switches autostart off.
RouteTask handle_autostart_post(ApiState& state, const HttpRequest& request);

}  // namespace corvanta::control

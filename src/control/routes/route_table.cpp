#include "control/routes/route_table.hpp"

#include <array>

#include <asio/awaitable.hpp>

#include "control/server/http_framing.hpp"
#include "control/server/http_replies.hpp"
#include "control/routes/launch_routes.hpp"
#include "control/routes/status_routes.hpp"
#include "control/routes/system_routes.hpp"
#include "control/routes/theme_routes.hpp"
#include "control/routes/update_routes.hpp"

namespace corvanta::control {
namespace {

constexpr PathMatch exact = PathMatch::exact;
constexpr PathMatch prefix = PathMatch::prefix;

// In test order. Only rows of the same method compete, and only a failed
// body condition lets a request fall through to a later row.
constexpr std::array kRoutes{
    Route{"GET", "", "/", exact, nullptr},
    Route{"GET", "", "/index.html", exact, nullptr},
    Route{"GET", "", "/api/status", prefix, &handle_status},
    Route{"GET", "", "/api/system/info", exact, &handle_system_info},
    Route{"GET", "POST", "/api/system/check_update", prefix, &handle_check_update},
    Route{"POST", "", "/api/system/upgrade", exact, &handle_upgrade},
    Route{"POST", "", "/api/system/restart", exact, &handle_restart},
    Route{"POST", "", "/api/system/exit", exact, &handle_exit},
    Route{"POST", "", "/api/system/theme", exact, &handle_theme_post},
    Route{"POST", "", "/api/system/autostart", exact, &handle_autostart_post},
    Route{"POST", "", "/api/system/flush_dns", exact, &handle_flush_dns},
    Route{"POST", "", "/api/proxies/save", exact, nullptr},
    Route{"POST", "", "/api/proxies/select", exact, nullptr},
    Route{"POST", "", "/api/proxies/delete", exact, nullptr},
    Route{"POST", "", "/api/proxies/test_all", exact, nullptr},
    Route{"GET", "", "/api/system/theme", exact, &handle_theme_get},
    Route{"GET", "", "/api/system/autostart", exact, &handle_autostart_get},
    Route{"GET", "", "/api/system/diagnose", exact, nullptr},
    Route{"GET", "", "/api/traffic/stats", prefix, nullptr},
    Route{"GET", "", "/api/proxies/list", prefix, nullptr},
    Route{"GET", "POST", "/api/failover/settings", prefix, nullptr},
    Route{"GET", "", "/api/failover/events", prefix, nullptr},
    Route{"GET", "", "/api/flows", prefix, nullptr},
    Route{"GET", "", "/api/processes", prefix, nullptr},
    Route{"GET", "", "/api/rules", prefix, nullptr},
    Route{"POST", "", "/api/rules/assign", exact, nullptr},   // body: AssignRulesReq
    Route{"POST", "", "/api/rules/preset", exact, nullptr},   // body: PresetReq
    Route{"POST", "", "/api/rules", exact, nullptr},          // body: SaveRuleReq
    Route{"DELETE", "", "/api/rules", prefix, nullptr},
    Route{"POST", "", "/api/rules/reorder", exact, nullptr},  // body: ReorderRuleReq, positions in range
    Route{"POST", "", "/api/system_proxy", exact, &handle_system_proxy},  // body: SystemProxyReq
    Route{"GET", "", "/api/nodes", exact, nullptr},
    Route{"POST", "", "/api/proxies/test", exact, nullptr},
    Route{"POST", "", "/api/launch", exact, &handle_launch},
    Route{"POST", "", "/api/agent/register", exact, nullptr},
    Route{"POST", "", "/api/agent/heartbeat", exact, nullptr},
};

}  // namespace

bool Route::accepts(std::string_view m, std::string_view p) const {
    if (handler == nullptr) return false;
    if (m != method && (other_method.empty() || m != other_method)) return false;
    return match == PathMatch::exact ? p == path : p.starts_with(path);
}

std::span<const Route> route_table() { return kRoutes; }

RouteTask dispatch_route(ApiState& state, const HttpRequest& request) {
    for (const Route& route : kRoutes) {
        if (!route.accepts(request.method, request.path)) continue;
        auto outcome = co_await route.handler(state, request);
        if (outcome && outcome->kind == RouteOutcome::Kind::pass) continue;
        co_return outcome;
    }
    co_return RouteOutcome::reply(std::string(kNotFoundReply));
}

}  // namespace corvanta::control

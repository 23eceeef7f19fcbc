#include "control/routes/route_table.hpp"

#include <array>

#include <asio/awaitable.hpp>

#include "control/server/http_framing.hpp"
#include "control/server/http_replies.hpp"
#include "control/routes/assign_routes.hpp"
#include "control/routes/diagnose_routes.hpp"
#include "control/routes/failover_routes.hpp"
#include "control/routes/flow_routes.hpp"
#include "control/routes/launch_routes.hpp"
#include "control/routes/page_routes.hpp"
#include "control/routes/proxy_routes.hpp"
#include "control/routes/rule_routes.hpp"
#include "control/routes/status_routes.hpp"
#include "control/routes/system_routes.hpp"
#include "control/routes/theme_routes.hpp"
#include "control/routes/traffic_routes.hpp"
#include "control/routes/update_routes.hpp"

namespace corvanta::control {
namespace {

constexpr PathMatch exact = PathMatch::exact;
constexpr PathMatch prefix = PathMatch::prefix;

// In test order. Only rows of the same method compete, and only a failed
// body condition lets a request fall through to a later row.
constexpr std::array kRoutes{
    Route{"GET", "", "/", exact, &handle_dashboard_page},
    Route{"GET", "", "/index.html", exact, &handle_dashboard_page},
    Route{"GET", "", "/api/status", prefix, &handle_status},
    Route{"GET", "", "/api/system/info", exact, &handle_system_info},
    Route{"GET", "POST", "/api/system/check_update", prefix, &handle_check_update},
    Route{"POST", "", "/api/system/upgrade", exact, &handle_upgrade},
    Route{"POST", "", "/api/system/restart", exact, &handle_restart},
    Route{"POST", "", "/api/system/exit", exact, &handle_exit},
    Route{"POST", "", "/api/system/theme", exact, &handle_theme_post},
    Route{"POST", "", "/api/system/autostart", exact, &handle_autostart_post},
    Route{"POST", "", "/api/system/flush_dns", exact, &handle_flush_dns},
    Route{"POST", "", "/api/proxies/save", exact, &handle_proxy_save},
    Route{"POST", "", "/api/proxies/select", exact, &handle_proxy_select},
    Route{"POST", "", "/api/proxies/delete", exact, &handle_proxy_delete},
    Route{"POST", "", "/api/proxies/test_all", exact, &handle_proxy_test_all},
    Route{"GET", "", "/api/system/theme", exact, &handle_theme_get},
    Route{"GET", "", "/api/system/autostart", exact, &handle_autostart_get},
    Route{"GET", "", "/api/system/diagnose", exact, &handle_diagnose},
    Route{"GET", "", "/api/traffic/stats", prefix, &handle_traffic_stats},
    Route{"GET", "", "/api/proxies/list", prefix, &handle_proxy_list},
    Route{"GET", "POST", "/api/failover/settings", prefix, &handle_failover_settings},
    Route{"GET", "", "/api/failover/events", prefix, &handle_failover_events},
    Route{"GET", "", "/api/flows", prefix, &handle_flows},
    Route{"GET", "", "/api/processes", prefix, &handle_processes},
    Route{"GET", "", "/api/rules", prefix, &handle_rules_list},
    Route{"POST", "", "/api/rules/assign", exact, &handle_rules_assign},  // body: AssignRulesReq
    Route{"POST", "", "/api/rules/preset", exact, &handle_rules_preset},  // body: PresetReq
    Route{"POST", "", "/api/rules", exact, &handle_rule_save},  // body: SaveRuleReq
    Route{"DELETE", "", "/api/rules", prefix, &handle_rule_delete},
    Route{"POST", "", "/api/rules/reorder", exact, &handle_rule_reorder},  // body: ReorderRuleReq, positions in range
    Route{"POST", "", "/api/system_proxy", exact, &handle_system_proxy},  // body: SystemProxyReq
    Route{"GET", "", "/api/nodes", exact, &handle_cluster_nodes},
    Route{"POST", "", "/api/proxies/test", exact, &handle_proxy_test},
    Route{"POST", "", "/api/launch", exact, &handle_launch},
    Route{"POST", "", "/api/agent/register", exact, &handle_agent_register},
    Route{"POST", "", "/api/agent/heartbeat", exact, &handle_agent_heartbeat},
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

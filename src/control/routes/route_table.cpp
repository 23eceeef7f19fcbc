#include "control/routes/route_table.hpp"

#include <algorithm>
#include <array>

#include <asio/awaitable.hpp>

#include "control/server/http_framing.hpp"
#include "control/server/http_replies.hpp"
#include "control/routes/assign_routes.hpp"
#include "control/routes/config_edit.hpp"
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

constexpr RouteAccess read = RouteAccess::read;
constexpr RouteAccess agent = RouteAccess::agent_report;
constexpr RouteAccess requester = RouteAccess::as_requester;
constexpr RouteAccess config = RouteAccess::change_config;
constexpr RouteAccess system = RouteAccess::service_rights;

constexpr RefusalBody success_first = &success_first_refusal;
constexpr RefusalBody message_first = &message_first_refusal;

// In test order. Only rows of the same method compete, and only a failed
// body condition lets a request fall through to a later row. A route that
// takes two methods has a row for each, one after the other.
//
// What each route may do says who may ask (route_access.hpp). Judged here:
// a probe of one endpoint and the update check change nothing (the check
// keeps the manifest it fetched, as every check does, and installs nothing);
// the probe of all nodes switches the active outbound and saves
// config.yaml when the active node fails, and the DNS flush forgets every
// fake address the users' programs hold and runs the system's tool with our
// rights.
constexpr std::array kRoutes{
    Route{"GET", "/", exact, &handle_dashboard_page},
    Route{"GET", "/index.html", exact, &handle_dashboard_page},
    Route{"GET", "/api/status", prefix, &handle_status},
    Route{"GET", "/api/system/info", exact, &handle_system_info},
    Route{"GET", "/api/system/check_update", prefix, &handle_check_update},
    Route{"POST", "/api/system/check_update", prefix, &handle_check_update},
    Route{"POST", "/api/system/upgrade", exact, &handle_upgrade, system, &upgrade_refusal},
    Route{"POST", "/api/system/restart", exact, &handle_restart, system, &restart_refusal},
    Route{"POST", "/api/system/exit", exact, &handle_exit, system, message_first},
    Route{"POST", "/api/system/theme", exact, &handle_theme_post, config, success_first},
    Route{"POST", "/api/system/autostart", exact, &handle_autostart_post, system, message_first},
    Route{"POST", "/api/system/flush_dns", exact, &handle_flush_dns, system, message_first},
    Route{"POST", "/api/proxies/save", exact, &handle_proxy_save, config, message_first},
    Route{"POST", "/api/proxies/select", exact, &handle_proxy_select, config, message_first},
    Route{"POST", "/api/proxies/delete", exact, &handle_proxy_delete, config, message_first},
    Route{"POST", "/api/proxies/test_all", exact, &handle_proxy_test_all, config, &proxy_test_all_refusal},
    Route{"GET", "/api/system/theme", exact, &handle_theme_get},
    Route{"GET", "/api/system/autostart", exact, &handle_autostart_get},
    Route{"GET", "/api/system/diagnose", exact, &handle_diagnose},
    Route{"GET", "/api/traffic/stats", prefix, &handle_traffic_stats},
    Route{"GET", "/api/proxies/list", prefix, &handle_proxy_list},
    Route{"GET", "/api/failover/settings", prefix, &handle_failover_settings},
    Route{"POST", "/api/failover/settings", prefix, &handle_failover_settings, config, success_first},
    Route{"GET", "/api/failover/events", prefix, &handle_failover_events},
    Route{"GET", "/api/flows", prefix, &handle_flows},
    Route{"GET", "/api/processes", prefix, &handle_processes},
    Route{"GET", "/api/rules", prefix, &handle_rules_list},
    Route{"POST", "/api/rules/assign", exact, &handle_rules_assign, config, success_first},  // body: AssignRulesReq
    Route{"POST", "/api/rules/preset", exact, &handle_rules_preset, config, message_first},  // body: PresetReq
    Route{"POST", "/api/rules", exact, &handle_rule_save, config, success_first},  // body: SaveRuleReq
    Route{"DELETE", "/api/rules", prefix, &handle_rule_delete, config, success_first},
    // body: ReorderRuleReq, positions in range
    Route{"POST", "/api/rules/reorder", exact, &handle_rule_reorder, config, success_first},
    Route{"POST", "/api/system_proxy", exact, &handle_system_proxy, system, &system_proxy_refusal},  // body: SystemProxyReq
    Route{"GET", "/api/nodes", exact, &handle_cluster_nodes},
    Route{"POST", "/api/proxies/test", exact, &handle_proxy_test},
    Route{"POST", "/api/launch", exact, &handle_launch, requester, &launch_refusal},
    Route{"POST", "/api/agent/register", exact, &handle_agent_register, agent},
    Route{"POST", "/api/agent/heartbeat", exact, &handle_agent_heartbeat, agent},
};

// A route whose class refuses someone answers that in its own form.
static_assert(std::all_of(kRoutes.begin(), kRoutes.end(), [](const Route& r) {
    return r.access == read || r.access == agent || r.refusal != nullptr;
}));

}  // namespace

bool Route::accepts(std::string_view m, std::string_view p) const {
    if (handler == nullptr || m != method) return false;
    return match == PathMatch::exact ? p == path : p.starts_with(path);
}

std::span<const Route> route_table() { return kRoutes; }

RouteTask dispatch_route(ApiState& state, const HttpRequest& request) {
    for (const Route& route : kRoutes) {
        if (!route.accepts(request.method, request.path)) continue;
        if (auto why = co_await access_refusal(state, request, route.access)) {
            co_return RouteOutcome::reply(forbidden_api_reply(co_await route.refusal(state, std::move(*why))));
        }
        auto outcome = co_await route.handler(state, request);
        if (outcome && outcome->kind == RouteOutcome::Kind::pass) continue;
        co_return outcome;
    }
    co_return RouteOutcome::reply(std::string(kNotFoundReply));
}

}  // namespace corvanta::control

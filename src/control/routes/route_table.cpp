#include "control/routes/route_table.hpp"

#include <algorithm>
#include <array>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/asio_await.hpp"
#include "base/logger_of.hpp"
#include "control/server/account_places.hpp"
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
#include "control/state/api_state.hpp"

namespace corvanta::control {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_core::api_server">;

constexpr PathMatch exact = PathMatch::exact;
constexpr PathMatch prefix = PathMatch::prefix;

constexpr RouteAccess read = RouteAccess::read;
constexpr RouteAccess agent = RouteAccess::agent_report;
constexpr RouteAccess requester = RouteAccess::as_requester;
constexpr RouteAccess config = RouteAccess::change_config;
constexpr RouteAccess system = RouteAccess::service_rights;

constexpr RefusalBody success_first = &success_first_refusal;
constexpr RefusalBody message_first = &message_first_refusal;

// One small JSON record: a theme, a switch, a probe target, a launch, an
// agent's report (four texts of at most 256 bytes, at most 6 bytes each when
// escaped, and a few numbers).
constexpr std::uint32_t kRecordBody = 16 * 1024;
// A rule with its application and domain lists, an assignment, an outbound.
constexpr std::uint32_t kEditBody = 64 * 1024;

using D = RouteDeadlines;
constexpr RouteBounds record{kRecordBody};
constexpr RouteBounds edit{kEditBody};
constexpr RouteBounds tool{0, &D::tool};
constexpr RouteBounds tool_record{kRecordBody, &D::tool};
constexpr RouteBounds probe{0, &D::probe};
constexpr RouteBounds probe_record{kRecordBody, &D::probe};
constexpr RouteBounds update_check{0, &D::update_check, true};
constexpr RouteBounds install{0, &D::install, true};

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
//
// Bounds: a route reads only the body it needs (none, a small record, an
// edit); its deadline is the class that covers what it waits for
// (connection_limits.hpp); the update routes run on the long-job lane.
constexpr std::array kRoutes{
    Route{"GET", "/", exact, &handle_dashboard_page},
    Route{"GET", "/index.html", exact, &handle_dashboard_page},
    Route{"GET", "/api/status", prefix, &handle_status, read, nullptr, tool},  // reads the system proxy mode
    Route{"GET", "/api/system/info", exact, &handle_system_info},
    Route{"GET", "/api/system/check_update", prefix, &handle_check_update, read, &check_update_failure, update_check},
    Route{"POST", "/api/system/check_update", prefix, &handle_check_update, read, &check_update_failure, update_check},
    Route{"POST", "/api/system/upgrade", exact, &handle_upgrade, system, &upgrade_refusal, install},
    Route{"POST", "/api/system/restart", exact, &handle_restart, system, &restart_refusal, install},
    Route{"POST", "/api/system/exit", exact, &handle_exit, system, message_first},
    Route{"POST", "/api/system/theme", exact, &handle_theme_post, config, success_first, record},
    Route{"POST", "/api/system/autostart", exact, &handle_autostart_post, system, message_first, tool_record},
    Route{"POST", "/api/system/flush_dns", exact, &handle_flush_dns, system, message_first, tool},
    Route{"POST", "/api/proxies/save", exact, &handle_proxy_save, config, message_first, edit},
    Route{"POST", "/api/proxies/select", exact, &handle_proxy_select, config, message_first, edit},
    Route{"POST", "/api/proxies/delete", exact, &handle_proxy_delete, config, message_first, edit},
    Route{"POST", "/api/proxies/test_all", exact, &handle_proxy_test_all, config, &proxy_test_all_refusal, probe},
    Route{"GET", "/api/system/theme", exact, &handle_theme_get},
    Route{"GET", "/api/system/autostart", exact, &handle_autostart_get, read, nullptr, tool},
    Route{"GET", "/api/system/diagnose", exact, &handle_diagnose},
    Route{"GET", "/api/traffic/stats", prefix, &handle_traffic_stats},
    Route{"GET", "/api/proxies/list", prefix, &handle_proxy_list},
    Route{"GET", "/api/failover/settings", prefix, &handle_failover_settings},
    Route{"POST", "/api/failover/settings", prefix, &handle_failover_settings, config, success_first, record},
    Route{"GET", "/api/failover/events", prefix, &handle_failover_events},
    Route{"GET", "/api/flows", prefix, &handle_flows},
    Route{"GET", "/api/processes", prefix, &handle_processes},
    Route{"GET", "/api/rules", prefix, &handle_rules_list},
    Route{"POST", "/api/rules/assign", exact, &handle_rules_assign, config, success_first, edit},  // body: AssignRulesReq
    Route{"POST", "/api/rules/preset", exact, &handle_rules_preset, config, message_first, edit},  // body: PresetReq
    Route{"POST", "/api/rules", exact, &handle_rule_save, config, success_first, edit},  // body: SaveRuleReq
    Route{"DELETE", "/api/rules", prefix, &handle_rule_delete, config, success_first},
    // body: ReorderRuleReq, positions in range
    Route{"POST", "/api/rules/reorder", exact, &handle_rule_reorder, config, success_first, edit},
    Route{"POST", "/api/system_proxy", exact, &handle_system_proxy, system, &system_proxy_refusal,
          tool_record},  // body: SystemProxyReq
    Route{"GET", "/api/nodes", exact, &handle_cluster_nodes},
    Route{"POST", "/api/proxies/test", exact, &handle_proxy_test, read, &proxy_test_failure, probe_record},
    Route{"POST", "/api/launch", exact, &handle_launch, requester, &launch_refusal, record},
    Route{"POST", "/api/agent/register", exact, &handle_agent_register, agent, message_first, record},
    Route{"POST", "/api/agent/heartbeat", exact, &handle_agent_heartbeat, agent, message_first, record},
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

namespace {

// The first row of the request's method and path; it decides the bounds
// and the failure form even when its handler passes.
const Route* first_route(const HttpRequest& request) {
    for (const Route& route : kRoutes)
        if (route.accepts(request.method, request.path)) return &route;
    return nullptr;
}

base::Awaitable<std::string> failure_body(ApiState& state, const Route& route, std::string reason) {
    if (route.refusal == nullptr) co_return success_body(false, reason);
    co_return co_await route.refusal(state, std::move(reason));
}

// The rows from the first that takes the request, as the table is tried. A
// handler whose request was given up already (its deadline passed while the
// access check waited) is not started: nothing of it has happened yet.
RouteTask answer_rows(ApiState& state, const HttpRequest& request) {
    for (const Route& route : kRoutes) {
        if (!route.accepts(request.method, request.path)) continue;
        if (auto why = co_await access_refusal(state, request, route.access)) {
            co_return RouteOutcome::reply(forbidden_api_reply(co_await route.refusal(state, std::move(*why))));
        }
        if (request.change && request.change->given_up()) co_return RouteOutcome::no_reply();
        auto outcome = co_await route.handler(state, request);
        if (outcome && outcome->kind == RouteOutcome::Kind::pass) continue;
        co_return outcome;
    }
    co_return RouteOutcome::reply(std::string(kNotFoundReply));
}

// The answer of a request whose waiter may stop waiting: both sides run on
// the connection's strand; the timer wakes the waiter at the deadline, or
// earlier when cancelled by the answer.
struct PendingAnswer {
    explicit PendingAnswer(const asio::any_io_executor& executor) : ready(executor) {}
    asio::steady_timer ready;
    std::optional<base::Result<RouteOutcome>> outcome;

    void set(base::Result<RouteOutcome> result) {
        if (outcome) return;
        outcome = std::move(result);
        ready.cancel();
    }
};

// Owns everything the handler reads, so that it may run on after the
// connection has answered and gone. The connection's slot and the lane place
// are given back when the work has ended, not when the client stopped
// waiting.
asio::awaitable<void> answer_in_background(std::shared_ptr<ApiState> state, HttpRequest request,
                                           [[maybe_unused]] std::shared_ptr<ConnectionSlots::Ticket> slot,
                                           [[maybe_unused]] std::optional<AccountPlaces::Place> place,
                                           std::shared_ptr<PendingAnswer> pending) {
    auto outcome = co_await answer_rows(*state, request);
    pending->set(std::move(outcome));
}

}  // namespace

std::uint64_t route_body_limit(const HttpRequest& request) {
    const Route* route = first_route(request);
    return route ? route->bounds.max_body : 0;
}

base::Awaitable<std::string> body_too_large_reply(ApiState& state, const HttpRequest& request) {
    const Route* route = first_route(request);
    const std::uint32_t limit = route ? route->bounds.max_body : 0;
    const std::string reason = fmt::format("请求体过大: 此接口最多接受 {} 字节", limit);
    if (route == nullptr) co_return too_large_api_reply(success_body(false, reason));
    co_return too_large_api_reply(co_await failure_body(state, *route, reason));
}

RouteTask dispatch_route(std::shared_ptr<ApiState> state, HttpRequest request,
                         std::shared_ptr<ConnectionSlots::Ticket> slot) {
    const Route* route = first_route(request);
    if (route == nullptr) co_return RouteOutcome::reply(std::string(kNotFoundReply));
    const bool long_job = route->bounds.long_job;
    auto place = long_job ? state->long_job_places->take(request.client.account_key())
                          : std::optional<AccountPlaces::Place>();
    if (long_job && !place) {
        co_return RouteOutcome::reply(unavailable_api_reply(co_await failure_body(*state, *route, kLongJobsBusy)));
    }

    // What a handler waits for when its deadline passes (a lane or pool
    // thread, a lock, a blocking call) cannot be interrupted safely, and an
    // edit cut short half-way would leave the configuration half changed:
    // the work is let go, not cancelled, and ends within its own bounds. Its
    // change gate keeps the answer true: a change begun before the deadline
    // is waited for, one not begun by then is never made.
    const auto deadline = state->deadlines.*(route->bounds.deadline);
    auto executor = co_await asio::this_coro::executor;
    auto pending = std::make_shared<PendingAnswer>(executor);
    auto gate = std::make_shared<ChangeGate>();
    request.change = gate;
    pending->ready.expires_after(deadline);
    asio::co_spawn(executor, answer_in_background(state, std::move(request), std::move(slot), std::move(place), pending),
                   [pending](std::exception_ptr failure) {
                       if (failure) pending->set(base::Error("路由处理异常"));
                   });
    if (!pending->outcome) co_await pending->ready.async_wait(base::use_tuple);
    const double seconds = std::chrono::duration<double>(deadline).count();
    if (!pending->outcome && !gate->give_up()) {
        lg().debug("{} {} 未能在 {} 秒内处理完毕，更改已开始，等待其完成", route->method, route->path, seconds);
        // Both sides run on the connection's strand: the answer cannot slip
        // in between the look above and this wait.
        pending->ready.expires_at(asio::steady_timer::time_point::max());
        while (!pending->outcome) co_await pending->ready.async_wait(base::use_tuple);
    }
    if (pending->outcome) co_return std::move(*pending->outcome);
    lg().debug("{} {} 未能在 {} 秒内处理完毕，已放弃", route->method, route->path, seconds);
    std::string why = fmt::format("处理超时: 未能在 {} 秒内完成，已放弃本次请求", seconds);
    co_return RouteOutcome::reply(unavailable_api_reply(co_await failure_body(*state, *route, std::move(why))));
}

}  // namespace corvanta::control

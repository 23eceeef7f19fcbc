/*
 * Serves the requests that read or change Windows settings: the system proxy, the DNS cache and
 * autostart. System work is packed into a lambda and run on the blocking pool while the handler
 * waits. The three changing handlers also wrap it in change_unless_given_up with the request's
 * change gate; an empty result means the change was not made because the request had been given
 * up, and the handler ends without a reply. Otherwise the outcome is turned into a JSON body.
 */
#include "control/routes/system_routes.hpp"

#include <asio/awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/json_reader.hpp"
#include "base/json_text.hpp"
#include "control/server/http_framing.hpp"
#include "control/server/http_replies.hpp"
#include "control/state/api_state.hpp"
#include "control/state/system_proxy_reading.hpp"
#include "control/system/autostart.hpp"
#include "control/system/dns_flush.hpp"
#include "control/system/system_proxy.hpp"
#include "engine/runtime.hpp"

namespace corvanta::control {
namespace {

// Shared by a failed change and by system_proxy_refusal, so clients meet one failure shape for
// both.
std::string system_proxy_failure(std::string_view why) {
    base::json::TextWriter reply;
    reply.begin_object().key("success").value(false).key("message").value("设置系统代理失败: " + std::string(why));
    return reply.end_object().take();
}

}  // namespace

RouteTask handle_system_proxy(ApiState& state, const HttpRequest& request) {
    auto req = base::json::read<SystemProxyReq>(request.body);
    if (!req) co_return RouteOutcome::pass();
    // An omitted proxy falls back to the default, also when switching off. The text is an own copy
    // because both the worker and the reply use it.
    const std::string proxy = req->proxy.value_or(std::string(kDefaultUserProxy));
    const bool enabled = req->enabled;
    // Runs only once the gate lets the change begin, so a request given up earlier leaves both the
    // setting and the stored reading alone.
    auto set = [&state, enabled, &proxy] {
        auto outcome = set_system_proxy(enabled, proxy, *state.commands);
        // Failed half-way, it may have changed something before undoing it.
        state.system_proxy->changed();
        return outcome;
    };
    // The result has two layers: the outer one is empty when the change was given up, the inner
    // one holds success or the error. The references captured here stay valid because the
    // handler's frame lives until the co_await returns.
    auto apply = [&] { return change_unless_given_up(request.change.get(), set); };
    const auto done = co_await base::run_blocking(*state.blocking, apply);
    if (!done) co_return RouteOutcome::no_reply();
    const auto& applied = *done;
    if (!applied) co_return RouteOutcome::reply(ApiReply(system_proxy_failure(applied.error().message())));
    // The keys in the order API clients of this route know; the texts are
    // escaped, so a proxy text with a quote or a line break still gives JSON.
    base::json::TextWriter reply;
    reply.begin_object().key("success").value(true).key("enabled").value(enabled).key("message").value(
        enabled ? "已开启 Windows 系统全局代理: " + proxy : std::string("已恢复 Windows 官方原生直连设置"));
    co_return RouteOutcome::reply(ApiReply(reply.end_object().take()));
}

// The reason is taken by value so that the coroutine owns it, even if it starts after the caller's
// string is gone.
base::Awaitable<std::string> system_proxy_refusal(ApiState&, std::string reason) {
    co_return system_proxy_failure(reason);
}

RouteTask handle_flush_dns(ApiState& state, const HttpRequest& request) {
    auto run = [&state] { return flush_dns(*state.runtime->fake_ip(), *state.commands); };
    auto flush = [&] { return change_unless_given_up(request.change.get(), run); };
    const auto flushed = co_await base::run_blocking(*state.blocking, flush);
    // Only giving up is told apart here; how the flush itself went is left to dns_flush_body.
    if (!flushed) co_return RouteOutcome::no_reply();
    co_return RouteOutcome::reply(ApiReply(dns_flush_body(*flushed)));
}

RouteTask handle_autostart_get(ApiState& state, const HttpRequest&) {
    // No change gate here: the query changes nothing that a late request would have to hold back.
    auto query = [&state] {
        return query_autostart_status(AutostartHost::of_this_process(*state.commands, state.work_dir));
    };
    auto status = co_await base::run_blocking(*state.blocking, query);
    co_return RouteOutcome::reply(ApiReply(base::json::text(status)));
}

RouteTask handle_autostart_post(ApiState& state, const HttpRequest& request) {
    auto req = base::json::read<AutostartReq>(request.body);
    // A body that does not read is not passed on: it counts as enabled false and minimized true.
    // {"enabled":true} gives true and true, as minimized defaults to true when omitted.
    const bool enabled = req && req->enabled;
    const bool minimized = !req || req->minimized.value_or(true);
    auto set = [&state, enabled, minimized] {
        return set_autostart(AutostartHost::of_this_process(*state.commands, state.work_dir), enabled, minimized);
    };
    auto change = [&] { return change_unless_given_up(request.change.get(), set); };
    auto done = co_await base::run_blocking(*state.blocking, change);
    if (!done) co_return RouteOutcome::no_reply();
    // The outer layer is known to be filled at this point; the inner one may still hold an error,
    // which goes out as one line with success false.
    auto& status = *done;
    if (!status) co_return RouteOutcome::reply(ApiReply(success_body(false, status.error().one_line())));
    co_return RouteOutcome::reply(ApiReply(autostart_post_body(enabled, *status)));
}

}  // namespace corvanta::control

#include "control/routes/update_routes.hpp"

#include "base/async_rwlock.hpp"
#include "base/blocking_pool.hpp"
#include "base/json_text.hpp"
#include "control/server/http_replies.hpp"
#include "control/state/api_state.hpp"
#include "control/state/version_record.hpp"
#include "control/system/process_actions.hpp"
#include "control/update/self_update.hpp"
#include "control/update/update_manifest.hpp"

namespace corvanta::control {
namespace {

SelfUpdateContext self_update_context(ApiState& state) {
    SelfUpdateContext context;
    context.process = state.process.get();
    context.work_dir = state.work_dir;
    context.update_url = update_url_from_environment();
    context.restart_arguments = &state.restart_arguments;
    return context;
}

}  // namespace

RouteTask handle_check_update(ApiState& state, const HttpRequest&) {
    std::string current;
    {
        auto version = co_await state.version_text->read();
        current = *version;
    }
    auto check = [&state, &current] {
        return check_update_body(fetch_update_manifest(state.work_dir, update_url_from_environment()), current);
    };
    auto body = co_await base::run_blocking(state.blocking->long_jobs(), check);
    co_return RouteOutcome::reply(ApiReply(body));
}

RouteTask handle_upgrade(ApiState& state, const HttpRequest&) {
    auto fetch = [&state] { return fetch_update_manifest(state.work_dir, update_url_from_environment()); };
    auto manifest = co_await base::run_blocking(state.blocking->long_jobs(), fetch);
    // Applied as it is: an older or equal version is installed the same way.
    std::string version = std::string(kBuiltinVersion);
    if (manifest) version = manifest->latest_version().value_or(version);
    {
        auto slot = co_await state.version_text->write();
        *slot = version;
    }
    auto restart = [&state, &version] {
        write_version_file(version, state.work_dir);
        return static_cast<bool>(self_update_and_restart(self_update_context(state)));
    };
    const bool restarting = co_await base::run_blocking(state.blocking->long_jobs(), restart);
    base::json::TextWriter body;
    body.begin_object()
        .key("message").value("Corvanta v" + version + " 更新已完成，正在重新启动应用...")
        .key("restarting").value(restarting)
        .key("success").value(true)
        .key("version").value(version)
        .end_object();
    co_return RouteOutcome::reply(ApiReply(body.take()));
}

RouteTask handle_restart(ApiState& state, const HttpRequest&) {
    auto restart = [&state] { return static_cast<bool>(self_update_and_restart(self_update_context(state))); };
    const bool restarting = co_await base::run_blocking(state.blocking->long_jobs(), restart);
    base::json::TextWriter body;
    body.begin_object()
        .key("message").value("正在平滑重启 Corvanta...")
        .key("restarting").value(restarting)
        .key("success").value(true)
        .end_object();
    co_return RouteOutcome::reply(ApiReply(body.take()));
}

RouteTask handle_exit(ApiState& state, const HttpRequest&) {
    co_await start_exit_task(state.process, state.blocking);
    co_return RouteOutcome::reply(ApiReply(success_body(true, "正在清理路由并安全退出 Corvanta...")));
}

}  // namespace corvanta::control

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
    context.update_key = state.update_key;
    return context;
}

// The upgrade reply: {"message","restarting","success","version"}, where a
// failure restarts nothing and names the version that keeps running.
std::string upgrade_body(bool upgraded, const std::string& message, const std::string& version) {
    base::json::TextWriter body;
    body.begin_object()
        .key("message").value(message)
        .key("restarting").value(upgraded)
        .key("success").value(upgraded)
        .key("version").value(version)
        .end_object();
    return body.take();
}

}  // namespace

RouteTask handle_check_update(ApiState& state, const HttpRequest&) {
    std::string current;
    {
        auto version = co_await state.version_text->read();
        current = *version;
    }
    auto check = [&state, &current] {
        return check_update_body(fetch_update_manifest(state.work_dir, update_url_from_environment(), state.update_key), current);
    };
    auto body = co_await base::run_blocking(state.blocking->long_jobs(), check);
    co_return RouteOutcome::reply(ApiReply(body));
}

RouteTask handle_upgrade(ApiState& state, const HttpRequest&) {
    std::string current;
    {
        auto version = co_await state.version_text->read();
        current = *version;
    }
    const SelfUpdateContext context = self_update_context(state);
    // Everything that can fail without harm is done before anything is
    // changed: the manifest, the download and its check. Only then are the
    // version, the engine and the process touched.
    struct Prepared {
        std::string version;
        base::Result<VerifiedUpdate> update = base::Error("");
    };
    auto prepare = [&state, &context]() -> Prepared {
        Prepared p;
        if (is_command_line_host(context)) {
            p.update = base::Error("命令行模式不会替换自身程序，请通过桌面程序在线更新");
            return p;
        }
        auto manifest = fetch_update_manifest(state.work_dir, context.update_url, context.update_key);
        if (!manifest) {
            p.update = base::Error("未能获取更新清单");
            return p;
        }
        p.version = manifest->latest_version().value_or(std::string(kBuiltinVersion));
        p.update = prepare_update(context, *manifest);
        return p;
    };
    auto prepared = co_await base::run_blocking(state.blocking->long_jobs(), prepare);
    if (!prepared.update) {
        co_return RouteOutcome::reply(ApiReply(upgrade_body(false, "Corvanta 更新失败: " + prepared.update.error().message(), current)));
    }

    const std::string version = prepared.version;
    {
        auto slot = co_await state.version_text->write();
        *slot = version;
    }
    auto restart = [&state, &context, &version, &prepared] {
        write_version_file(version, state.work_dir);
        return restart_with(context, *prepared.update);
    };
    auto restarted = co_await base::run_blocking(state.blocking->long_jobs(), restart);
    if (!restarted) {
        // Nothing was installed: the running version stays what it was.
        {
            auto slot = co_await state.version_text->write();
            *slot = current;
        }
        auto restore = [&state, &current] { write_version_file(current, state.work_dir); };
        co_await base::run_blocking(state.blocking->long_jobs(), restore);
        co_return RouteOutcome::reply(ApiReply(
            upgrade_body(false, "Corvanta 更新失败: 无法启动更新程序: " + restarted.error().message(), current)));
    }
    co_return RouteOutcome::reply(
        ApiReply(upgrade_body(true, "Corvanta v" + version + " 更新已完成，正在重新启动应用...", version)));
}

base::Awaitable<std::string> upgrade_refusal(ApiState& state, std::string reason) {
    std::string current;
    {
        auto version = co_await state.version_text->read();
        current = *version;
    }
    co_return upgrade_body(false, "Corvanta 更新失败: " + reason, current);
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

base::Awaitable<std::string> restart_refusal(ApiState&, std::string reason) {
    base::json::TextWriter body;
    body.begin_object()
        .key("message").value(reason)
        .key("restarting").value(false)
        .key("success").value(false)
        .end_object();
    co_return body.take();
}

RouteTask handle_exit(ApiState& state, const HttpRequest&) {
    co_await start_exit_task(state.process, state.blocking);
    co_return RouteOutcome::reply(ApiReply(success_body(true, "正在清理路由并安全退出 Corvanta...")));
}

}  // namespace corvanta::control

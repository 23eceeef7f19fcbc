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

// The running version, as the version slot holds it.
asio::awaitable<std::string> running_version(ApiState& state) {
    auto version = co_await state.version_text->read();
    co_return *version;
}

SelfUpdateContext self_update_context(ApiState& state, std::string running) {
    SelfUpdateContext context;
    context.running_version = std::move(running);
    context.process = state.process.get();
    context.work_dir = state.work_dir;
    context.side_files = state.side_files();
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
    const std::string current = co_await running_version(state);
    auto check = [&state, &current] {
        auto manifest = fetch_update_manifest(state.side_files(), update_url_from_environment(), state.update_key);
        return check_update_body(announced_manifest(std::move(manifest), state.update_key), current);
    };
    auto body = co_await base::run_blocking(state.blocking->long_jobs(), check);
    co_return RouteOutcome::reply(ApiReply(body));
}

base::Awaitable<std::string> check_update_failure(ApiState& state, std::string) {
    co_return check_update_body(std::nullopt, co_await running_version(state));
}

RouteTask handle_upgrade(ApiState& state, const HttpRequest&) {
    const std::string current = co_await running_version(state);
    const SelfUpdateContext context = self_update_context(state, current);
    // Everything that can fail without harm is done before anything is
    // changed: the manifest, its version, the download and its check. Only
    // then are the version, the engine and the process touched.
    auto prepare = [&state, &context]() -> base::Result<VerifiedUpdate> {
        if (is_command_line_host(context)) return base::Error("命令行模式不会替换自身程序，请通过桌面程序在线更新");
        auto manifest = fetch_update_manifest(state.side_files(), context.update_url, context.update_key);
        if (!manifest) return base::Error("未能获取更新清单");
        return prepare_update(context, *manifest);
    };
    auto prepared = co_await base::run_blocking(state.blocking->long_jobs(), prepare);
    if (!prepared) {
        co_return RouteOutcome::reply(ApiReply(upgrade_body(false, "Corvanta 更新失败: " + prepared.error().message(), current)));
    }

    const std::string version = prepared->version;
    {
        auto slot = co_await state.version_text->write();
        *slot = version;
    }
    // The version is recorded before the hand-over: a release that could
    // not be recorded is not installed, or the next start would take it for
    // the old one.
    auto restart = [&state, &context, &version, &prepared]() -> base::Result<void> {
        if (auto recorded = write_version_file(version, state.side_files()); !recorded)
            return std::move(recorded).error().context("无法写入 " + std::string(kVersionFile));
        if (auto started = restart_with(context, *prepared); !started)
            return std::move(started).error().context("无法启动更新程序");
        return base::ok();
    };
    auto restarted = co_await base::run_blocking(state.blocking->long_jobs(), restart);
    if (!restarted) {
        // Nothing was installed: the running version stays what it was.
        {
            auto slot = co_await state.version_text->write();
            *slot = current;
        }
        auto restore = [&state, &current] { (void)write_version_file(current, state.side_files()); };
        co_await base::run_blocking(state.blocking->long_jobs(), restore);
        co_return RouteOutcome::reply(
            ApiReply(upgrade_body(false, "Corvanta 更新失败: " + restarted.error().one_line(), current)));
    }
    co_return RouteOutcome::reply(
        ApiReply(upgrade_body(true, "Corvanta v" + version + " 更新已完成，正在重新启动应用...", version)));
}

base::Awaitable<std::string> upgrade_refusal(ApiState& state, std::string reason) {
    co_return upgrade_body(false, "Corvanta 更新失败: " + reason, co_await running_version(state));
}

RouteTask handle_restart(ApiState& state, const HttpRequest&) {
    bool restarting = true;
    if (state.restart_arguments && state.process->can_restart_in_place()) {
        // A command-line host starts afresh in its own process: the console
        // that started it, a `kill <pid>` or a service manager still stop it,
        // and its routes go with it. A script started beside it would run it
        // on in a process group and under an id that none of them know.
        co_await start_restart_in_place_task(state.process, state.blocking, *state.restart_arguments);
    } else {
        const SelfUpdateContext context = self_update_context(state, co_await running_version(state));
        auto restart = [&context] { return static_cast<bool>(self_update_and_restart(context)); };
        restarting = co_await base::run_blocking(state.blocking->long_jobs(), restart);
    }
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

/*
 * Switches the system proxy by running the store's commands in turn, and takes back the steps
 * already made when one fails. Before each step of a change with several steps, the present value
 * is queried and made into a restoring command. The change is logged and announced only after the
 * last step has succeeded.
 */
#include "control/system/system_proxy.hpp"

#include <fmt/format.h>

#include "base/log_text.hpp"
#include "base/logger_of.hpp"
#include "base/unicode.hpp"
#include "platform/internet_settings.hpp"

namespace corvanta::control {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_core::system_proxy">;

// A run that ended with another code than 0, with what the tool said.
base::Error tool_failure(const base::Command& command, const base::CommandOutput& out) {
    // The tool's standard output is quoted only when its error output is empty.
    const std::string_view said = base::trim(out.stderr_text.empty() ? out.stdout_text : out.stderr_text);
    if (said.empty()) return base::Error(fmt::format("{} 执行失败 (退出码 {})", command.program, out.exit_code));
    return base::Error(fmt::format("{} 执行失败 (退出码 {}): {}", command.program, out.exit_code, said));
}

}  // namespace

base::Result<void> set_system_proxy(bool enabled, std::string_view proxy, base::CommandRunner& runner,
                                    const platform::ProxySettingStore& store) {
    const platform::ProxySettingWrites commands = store.writes(enabled, proxy);
    // The toggle runs first; the server commands follow only when switching on.
    std::vector<base::Command> steps{commands.toggle};
    if (enabled) steps.insert(steps.end(), commands.server.begin(), commands.server.end());
    // Switching off is one run: nothing to undo.
    const bool undoable = steps.size() > 1;
    std::vector<std::optional<base::Command>> undo;
    for (const auto& step : steps) {
        std::optional<base::Command> restore;
        // Must come before the step runs, since afterwards the old value could no longer be
        // queried. The store gets the query's result even if the query failed, and may return no
        // restoring command.
        if (undoable) restore = store.value_restore(step, runner.run(store.value_query(step)));
        auto ran = runner.run(step);
        base::Result<void> outcome = base::ok();
        // Two kinds of failure end up in outcome: the tool did not start, or it ended
        // unsuccessfully.
        if (!ran) outcome = std::move(ran).error();
        else if (!ran->success()) outcome = tool_failure(step, *ran);
        if (!outcome) {
            // The step itself may have changed its value before it failed.
            if (restore) undo.push_back(std::move(restore));
            // Undoes the newest change first: when the third step fails, its own value is
            // restored, then the second's, then the first's. Results of these runs are ignored, so
            // the caller gets the error that stopped the change.
            for (auto it = undo.rbegin(); it != undo.rend(); ++it)
                if (*it) (void)runner.run(**it);
            return outcome;
        }
        // An empty entry is kept too, which is why the undo loop tests each one before running it.
        undo.push_back(std::move(restore));
    }
    if (enabled) {
        lg().info("系统级代理已开启: {}", base::loggable(platform::proxy_server_text(proxy)));
    } else {
        lg().info("系统级代理已关闭");
    }
    platform::announce_proxy_settings_changed();
    return base::ok();
}

}  // namespace corvanta::control

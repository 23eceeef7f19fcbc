/*
 * Brings a configuration file changed on disk into the running service. follow_file_changes calls
 * take_up_file in its conditional form and adds the logging and the error wording, and edit_again
 * decides after the save whether the route goes round again. All three work on state.config->file,
 * whose record of the last read or write is what "changed" is measured against.
 */
#include "control/state/file_changes.hpp"

#include <optional>

#include <fmt/format.h>

#include <asio/awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/logger_of.hpp"
#include "base/log_text.hpp"
#include "base/path_display.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_apply.hpp"
#include "control/state/config_store.hpp"

namespace corvanta::control {

constexpr auto lg = &base::log::logger_of<"corvanta_core::api_server">;

base::Awaitable<base::Result<bool>> take_up_file(ApiState& state, proto::CorvantaConfig& config, FileRead read) {
    auto& file = state.config->file;
    auto reload = [&file, read]() -> base::Result<std::optional<proto::CorvantaConfig>> {
        if (read == FileRead::if_changed) return file.reload_if_changed();
        auto loaded = file.reload();
        if (!loaded) return std::move(loaded).error();
        return std::optional(std::move(*loaded));
    };
    // Three outcomes: an error, an empty optional for an unchanged file, or a configuration.
    // `config` is assigned only in the last case, so the others leave it as the caller had it.
    auto reread = co_await base::run_blocking(*state.blocking, reload);
    if (!reread) co_return std::move(reread).error();
    if (!*reread) co_return false;
    config = std::move(**reread);
    static constexpr ApplyStep kOrder[] = {ApplyStep::nodes, ApplyStep::rules, ApplyStep::outbounds};
    const ConfigChange change{config};
    (void)co_await apply_config_change(state, change, kOrder);
    co_return true;
}

base::Awaitable<base::Result<bool>> follow_file_changes(ApiState& state, proto::CorvantaConfig& config) {
    const std::string shown = base::path_display(state.config->file.path());
    auto taken = co_await take_up_file(state, config, FileRead::if_changed);
    if (!taken) {
        auto error = std::move(taken).error().context(
            fmt::format("配置文件 {} 已在外部被修改且无法加载，本次更改未执行，文件保持不变", shown));
        // The reader's message may quote the file.
        lg().warn("{}", base::loggable(error.one_line()));
        co_return error;
    }
    if (*taken) lg().warn("配置文件 {} 已在外部被修改，本次更改应用于文件中的当前配置", shown);
    co_return taken;
}

bool edit_again(ApiState& state, const base::VoidResult& saved, int attempt) {
    // Attempts count from 1: after attempt 29 another may follow, after attempt 30 none does. A
    // save that failed for another reason ends the loop at once.
    return !saved && attempt < kEditAttempts && state.config->file.met_hand_edit();
}

}  // namespace corvanta::control

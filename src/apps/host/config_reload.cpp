/*
 * Takes an edited configuration file into the running control state, then probes the nodes and
 * records a switch-over if there was one. reload_rules_thread is the blocking entry: it drives
 * reload_config on a private io_context and turns the outcome into a log line and a result.
 */
#include "apps/host/config_reload.hpp"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/async_rwlock.hpp"
#include "base/log_text.hpp"
#include "base/logger_of.hpp"
#include "base/path_display.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_store.hpp"
#include "control/state/file_changes.hpp"
#include "control/state/outbound_commit.hpp"
#include "health/failover_manager.hpp"
#include "proto/config.hpp"

namespace corvanta::apps::host {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_gui">;

// The file becomes the configuration under the write lock, whatever it held
// before. Nothing is saved: the configuration comes from the file.
base::Awaitable<base::VoidResult> reread_file(control::ApiState& state) {
    // The guard lives until this coroutine ends, so the lock covers the whole of take_up_file and
    // is free again when reload_config starts the probes.
    auto config = co_await state.config->config.write();
    auto taken = co_await control::take_up_file(state, *config, control::FileRead::always);
    if (!taken) {
        co_return std::move(taken).error().context(fmt::format("重新加载配置文件 {} 失败，当前规则与出站保持不变",
                                                               base::path_display(state.config->file.path())));
    }
    co_return base::VoidResult{};
}

}  // namespace

base::Awaitable<base::VoidResult> reload_config(control::ApiState& state) {
    if (auto taken = co_await reread_file(state); !taken) co_return taken;
    // Without the configuration lock: the probes take seconds.
    auto outcome = co_await state.failover->test_all_nodes();
    if (outcome.event) {
        // A failure here is only logged: the file has already been taken up, so the reload still
        // counts as a success.
        auto saved = co_await control::promote_switched_node(state, outcome.event->from_tag, outcome.event->to_tag);
        if (!saved) {
            lg().warn("重新加载后切换出站节点, 未能更新配置: {}", base::loggable(saved.error().one_line()));
        }
    }
    co_return base::VoidResult{};
}

base::VoidResult reload_rules_thread(std::shared_ptr<control::ApiState> state) {
    std::optional<asio::io_context> io;
    try {
        // The optional lets the context be made inside the try block and still outlive it.
        io.emplace(1);
    } catch (const std::exception& e) {
        return base::Error(std::string("无法创建重新加载所需的异步运行时: ") + e.what());
    }
    std::exception_ptr failure;
    base::VoidResult reloaded;
    // The handler writes to locals by reference; it runs on this thread inside io->run(), before
    // they are read.
    asio::co_spawn(*io, reload_config(*state), [&](std::exception_ptr e, base::VoidResult r) {
        failure = e;
        reloaded = std::move(r);
    });
    io->run();
    // Checked first, because after an exception `reloaded` holds no real outcome.
    if (failure) std::rethrow_exception(failure);
    if (!reloaded) {
        // The reader's message may quote the file.
        lg().warn("{}", base::loggable(reloaded.error().one_line()));
        return reloaded;
    }
    lg().info("成功从 config.yaml 重新加载分流规则库、容灾节点与出站调度器！");
    return reloaded;
}

}  // namespace corvanta::apps::host

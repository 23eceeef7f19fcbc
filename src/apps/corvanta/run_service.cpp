#include "apps/corvanta/run_service.hpp"

#include <future>
#include <memory>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "apps/host/api_server_task.hpp"
#include "apps/host/ctrl_c.hpp"
#include "apps/host/engine_from_file.hpp"
#include "base/broadcast.hpp"
#include "base/log.hpp"
#include "base/path_display.hpp"
#include "control/api_server.hpp"
#include "control/state/config_store.hpp"
#include "engine/process_state.hpp"

namespace corvanta::apps::cli {

std::optional<std::string> api_config_notice(const std::filesystem::path& config,
                                             const std::filesystem::path& api_config) {
    std::error_code ec;
    if (std::filesystem::equivalent(config, api_config, ec) && !ec) return std::nullopt;
    std::filesystem::path shown = std::filesystem::absolute(api_config, ec);
    if (ec) shown = api_config;
    if (!std::filesystem::is_regular_file(api_config, ec)) {
        return fmt::format(
            "控制台 API 不读取 --config 指定的 {}，而是读取工作目录中的 {}；该文件不存在，控制台使用内置默认配置",
            base::path_display(config), base::path_display(shown));
    }
    return fmt::format("控制台 API 不读取 --config 指定的 {}，而是读取工作目录中的 {}（控制台显示与保存的规则均来自该文件）",
                       base::path_display(config), base::path_display(shown));
}

base::Result<void> run_service(asio::io_context& io, const std::filesystem::path& config,
                               std::vector<std::string> own_arguments) {
    auto& log = base::log::target("corvanta");
    log.info("加载配置文件: {}", base::path_display(config));
    auto engine = host::engine_from_file(config);
    if (!engine) return std::move(engine).error();

    auto sniffer = engine->sniffer();
    auto [shutdown_tx, shutdown_rx] = base::make_broadcast();

    // The control API keeps its own configuration ("config.yaml" of the
    // working directory), whatever --config names.
    control::ApiServer::Options options;
    options.restart_arguments = std::move(own_arguments);
    host::start_api_server_task(io, control::ApiServer::create(sniffer, 9090, std::move(options)));
    if (auto notice = api_config_notice(config, control::kConfigFileName)) log.info("{}", *notice);

    auto signalled = std::make_shared<std::promise<void>>();
    auto signal_seen = signalled->get_future();
    auto watching = host::watch_ctrl_c(io, [tx = shutdown_tx, &log, signalled]() mutable {
        log.info("捕获到退出信号 (Ctrl+C)，通知引擎终止...");
        signalled->set_value();
        tx.send();
    });
    if (watching) {
        // The control API's stop_engine reaches this engine as well.
        engine::store_shutdown_sender(std::move(shutdown_tx));
    } else {
        // Without a watcher nobody could stop the engine: with every sender
        // gone, the closed channel stops it now and the program ends.
        { auto dropped = std::move(shutdown_tx); }
        signalled->set_value();
    }

    // The engine runs on the run time's threads; this thread waits for it to
    // finish its shutdown and route clean-up.
    auto finished = asio::co_spawn(io, engine->run(std::move(shutdown_rx)), asio::use_future);
    auto result = finished.get();
    if (!result) return result;
    // Stopped by the control API: it ends the process or hands it over
    // itself; until then (or for good, when no hand-over could start) the API
    // stays up and Ctrl+C ends the program.
    signal_seen.wait();
    return result;
}

}  // namespace corvanta::apps::cli

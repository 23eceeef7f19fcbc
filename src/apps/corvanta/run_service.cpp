#include "apps/corvanta/run_service.hpp"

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

namespace corvanta::apps::cli {

base::Result<void> run_service(asio::io_context& io, const std::filesystem::path& config) {
    auto& log = base::log::target("corvanta");
    log.info("加载配置文件: {}", base::path_display(config));
    auto engine = host::engine_from_file(config);
    if (!engine) return std::move(engine).error();

    auto sniffer = engine->sniffer();
    auto [shutdown_tx, shutdown_rx] = base::make_broadcast();

    // The control API keeps its own configuration ("config.yaml" of the
    // working directory), whatever --config names.
    host::start_api_server_task(io, control::ApiServer::create(sniffer, 9090));

    // The watcher holds the only sender: when it cannot register, the sender
    // goes away with it and the closed channel stops the engine.
    (void)host::watch_ctrl_c(io, [tx = std::move(shutdown_tx), &log]() mutable {
        log.info("捕获到退出信号 (Ctrl+C)，通知引擎终止...");
        tx.send();
    });

    // The engine runs on the run time's threads; this thread waits for it to
    // finish its shutdown and route clean-up.
    auto finished = asio::co_spawn(io, engine->run(std::move(shutdown_rx)), asio::use_future);
    return finished.get();
}

}  // namespace corvanta::apps::cli

#include "apps/corvanta/run_service.hpp"

#include <chrono>
#include <future>
#include <memory>

#include <fmt/format.h>

#include <asio/io_context.hpp>

#include "apps/host/api_server_task.hpp"
#include "apps/host/ctrl_c.hpp"
#include "apps/host/descriptor_limit_at_start.hpp"
#include "apps/host/service.hpp"
#include "base/log.hpp"
#include "base/logger_of.hpp"
#include "base/path_display.hpp"
#include "base/service_constants.hpp"
#include "control/api_server.hpp"
#include "control/state/config_store.hpp"
#include "platform/service_instance.hpp"
#include "proto/config_file.hpp"
#include "router/rule_engine.hpp"

namespace corvanta::apps::cli {

constexpr auto lg = &base::log::logger_of<"corvanta">;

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

namespace {

// The control API reads "config.yaml" of the working directory. When
// --config names that file, the engine runs on the API's configuration and
// rule engine, so that a rule saved through the API applies to the next
// connection, as in the desktop program; otherwise each keeps its own.
base::Result<std::shared_ptr<host::Service>> build_service(const std::filesystem::path& config,
                                                           control::ApiServer::Options options) {
    auto parsed = proto::load_config_file(config);
    if (!parsed) return std::move(parsed).error();
    // Tracker, fake-IP pool, dispatcher and capture status: one set that the
    // engine and the control API share in either case.
    auto service = host::Service::create();
    const auto notice = api_config_notice(config, control::kConfigFileName);
    if (notice) {
        if (auto own = service->use_own_config(std::move(*parsed)); !own) return std::move(own).error();
        if (auto engine = service->prepare_engine(); !engine) return std::move(engine).error();
        service->make_api(base::kApiPort, std::move(options));
        lg().info("{}", *notice);
        return service;
    }
    if (auto rules = router::RuleEngine::for_config(*parsed); !rules) return std::move(rules).error();
    service->make_api(base::kApiPort, std::move(options));
    if (auto engine = service->prepare_engine(); !engine) return std::move(engine).error();
    return service;
}

}  // namespace

base::Result<void> run_service(asio::io_context& io, const std::filesystem::path& config,
                               std::vector<std::string> own_arguments) {
    // The service's output is its log: the flows' lines are written off the
    // threads that carry traffic.
    base::log::write_in_background();
    // Before the runtime sizes its connections' budget by the limit.
    host::raise_descriptor_limit_at_start(lg());
    lg().info("加载配置文件: {}", base::path_display(config));
    control::ApiServer::Options options;
    options.restart_arguments = std::move(own_arguments);
    auto built = build_service(config, std::move(options));
    if (!built) return std::move(built).error();
    const std::shared_ptr<host::Service> service = std::move(*built);
    // A second service beside a running one could not capture, and its
    // clean-up would take the running one's routes away: it says so and
    // ends. Held until the service ends.
    const platform::ServiceClaim instance = platform::claim_service_instance();
    if (instance.outcome == platform::ServiceClaim::Outcome::already_running)
        return base::Error(std::string(kAlreadyRunningText));

    host::start_api_server_task(io, service->api());

    auto signalled = std::make_shared<std::promise<void>>();
    auto signal_seen = signalled->get_future();
    auto watching = host::watch_ctrl_c(io, [service, signalled]() mutable {
        lg().info("捕获到退出信号 (Ctrl+C)，通知引擎终止...");
        signalled->set_value();
        service->request_stop();
    });

    // The engine runs on the run time's threads; this thread waits for it to
    // finish its shutdown and route clean-up.
    auto ended = std::make_shared<std::promise<void>>();
    auto finished = ended->get_future();
    if (auto started = service->start(io.get_executor(), [ended] { ended->set_value(); }); !started) return started;
    if (!watching) {
        // Without a watcher nobody could stop the engine: with its sender
        // gone, the closed channel stops it now and the program ends.
        service->let_go();
        signalled->set_value();
    } else if (signal_seen.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        // Ctrl+C came before the engine could be told.
        service->request_stop();
    }

    finished.wait();
    // Stopped by the control API: it ends the process or hands it over
    // itself; until then (or for good, when no hand-over could start) the API
    // stays up and Ctrl+C ends the program.
    signal_seen.wait();
    return base::ok();
}

}  // namespace corvanta::apps::cli

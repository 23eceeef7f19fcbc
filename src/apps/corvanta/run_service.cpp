#include "apps/corvanta/run_service.hpp"

#include <chrono>
#include <future>
#include <memory>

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
#include "platform/service_instance.hpp"
#include "proto/config_file.hpp"

namespace corvanta::apps::cli {

constexpr auto lg = &base::log::logger_of<"corvanta">;

namespace {

// The control API reads and writes `config`, and the engine runs on the
// API's configuration and rule engine, so that an edit through the API (a
// rule, an outbound, a failover switch) applies to the next connection.
base::Result<std::shared_ptr<host::Service>> build_service(const std::filesystem::path& config,
                                                           control::ApiServer::Options options) {
    // The API falls back to its built-in configuration when the file does not
    // load; `run` ends instead, with the reader's error.
    if (auto parsed = proto::load_config_file(config); !parsed) return std::move(parsed).error();
    // Tracker, fake-IP pool, dispatcher and capture status: one set that the
    // engine and the control API share.
    auto service = host::Service::create();
    options.config_file = config;
    // Refused, with what to do, when others could change the file.
    if (auto api = service->make_api(base::kApiPort, std::move(options)); !api) return std::move(api).error();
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
    platform::ServiceClaim instance = platform::claim_service_instance();
    if (instance.outcome == platform::ServiceClaim::Outcome::already_running)
        return base::Error(std::string(kAlreadyRunningText));
    service->hold_instance(std::move(instance.guard));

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
    // Stopped by the control API: it ends the process or starts it afresh
    // itself; until then (or for good, when that could not start) the API
    // stays up and Ctrl+C ends the program.
    signal_seen.wait();
    // The engine has ended and its routes are gone: the instance's lock file
    // goes too.
    service->release_instance();
    return base::ok();
}

}  // namespace corvanta::apps::cli

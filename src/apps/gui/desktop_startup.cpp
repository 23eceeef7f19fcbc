#include "apps/gui/desktop_startup.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "apps/gui/crash_report.hpp"
#include "apps/gui/main_window.hpp"
#include "apps/host/api_server_task.hpp"
#include "apps/host/first_free_port.hpp"
#include "base/async_rwlock.hpp"
#include "control/api_server.hpp"
#include "control/state/config_store.hpp"
#include "engine/engine_start.hpp"
#include "engine/runtime.hpp"
#include "platform/allocator_tuning.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::apps::gui {
namespace {

// Runs `f` on the run time and waits for its value here; what it throws is
// thrown here.
template <class F>
auto run_on(asio::io_context& io, F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
}

template <class T>
T await_on(asio::io_context& io, asio::awaitable<T> work) {
    std::promise<T> promise;
    auto result = promise.get_future();
    asio::co_spawn(io, std::move(work), [&promise](std::exception_ptr e, T value) {
        if (e) {
            promise.set_exception(e);
        } else {
            promise.set_value(std::move(value));
        }
    });
    return result.get();
}

asio::awaitable<proto::CorvantaConfig> copy_of_config(std::shared_ptr<control::ApiState> state) {
    auto config = co_await state->config->config.read();
    co_return *config;
}

}  // namespace

base::Result<asio::io_context*> start_run_time() {
    try {
        // Before the workers exist, so that they share the allocator's heaps.
        platform::limit_allocator_arenas();
        // Concurrency hint 1, as the console programs' run time: a handler a
        // worker posts stays with that worker instead of waking another.
        auto* raw = new asio::io_context(1);
        // Never released: the run time lives until the process ends.
        new asio::executor_work_guard<asio::io_context::executor_type>(raw->get_executor());
        const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < workers; ++i) {
            std::thread([raw] {
                for (;;) {
                    try {
                        raw->run();
                        return;
                    } catch (...) {
                        report_crash(std::current_exception());
                    }
                }
            }).detach();
        }
        return raw;
    } catch (const std::exception& e) {
        return base::Error(std::string("无法创建异步运行时: ") + e.what());
    }
}

base::Result<StartedServer> gui_startup_block(asio::io_context& io, std::shared_ptr<sniffer::ProcessSniffer> sniffer,
                                              std::shared_ptr<engine::Runtime> runtime) {
    // The control API's state first: configuration (or the built-in
    // default), rules, failover manager, version. The port comes after.
    control::ApiServer::Options options;
    options.runtime = std::move(runtime);
    auto server = control::ApiServer::create(std::move(sniffer), 0, std::move(options));
    auto listener = host::bind_first_free_port(io);
    if (!listener) return std::move(listener).error();
    const std::uint16_t port = host::bound_port(**listener);
    server->state()->port = port;
    return StartedServer{std::move(server), std::move(*listener), port};
}

base::Error run_desktop(const std::vector<std::string>& arguments, std::shared_ptr<engine::Runtime> runtime) {
    auto run_time = start_run_time();
    if (!run_time) return std::move(run_time).error();
    asio::io_context& io = **run_time;

    std::shared_ptr<sniffer::ProcessSniffer> sniffer = sniffer::create_sniffer();
    auto started = run_on(io, [&io, &sniffer, &runtime] { return gui_startup_block(io, sniffer, runtime); });
    if (!started) return std::move(started).error();

    auto state = started->server->state();
    const std::uint16_t port = started->port;
    host::start_api_server_task(io, std::move(started->server), std::move(started->listener), &report_crash);

    auto config = await_on(io, copy_of_config(state));
    run_on(io, [&io, &config, &state] {
        engine::spawn_engine(io.get_executor(), std::move(config), state->rule_engine, state->runtime);
    });

    base::Error error = run_window_side(port, state, arguments);
    stop_engine_and_wait(*runtime);
    runtime->cleanup_split_routes();
    return error;
}

}  // namespace corvanta::apps::gui

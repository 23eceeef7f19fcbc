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
#include "apps/host/service.hpp"
#include "control/api_server.hpp"
#include "platform/allocator_tuning.hpp"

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

}  // namespace

base::Result<asio::io_context*> start_worker_threads() {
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

base::Result<StartedServer> gui_startup_block(asio::io_context& io, host::Service& service) {
    // The control API's state first: configuration (or the built-in
    // default), rules, failover manager, version. The port comes after. A
    // configuration that other accounts could change is refused before
    // anything reads it.
    auto made = service.make_api(0, {});
    if (!made) return std::move(made).error();
    std::shared_ptr<control::ApiServer> server = std::move(*made);
    auto listener = host::bind_first_free_port(io);
    if (!listener) return std::move(listener).error();
    const std::uint16_t port = host::bound_port(**listener);
    server->state()->port = port;
    return StartedServer{std::move(server), std::move(*listener), port};
}

base::Error run_desktop(const std::vector<std::string>& arguments, std::shared_ptr<host::Service> service) {
    auto workers = start_worker_threads();
    if (!workers) return std::move(workers).error();
    asio::io_context& io = **workers;

    auto started = run_on(io, [&io, &service] { return gui_startup_block(io, *service); });
    if (!started) return std::move(started).error();

    const std::uint16_t port = started->port;
    host::start_api_server_task(io, std::move(started->server), std::move(started->listener), &report_crash);

    // Nothing else starts it: the engine is stopped, so no refusal comes.
    (void)service->start(io.get_executor());

    base::Error error = run_window_side(port, service, arguments);
    stop_engine_and_wait(*service);
    service->remove_split_routes();
    return error;
}

}  // namespace corvanta::apps::gui

/*
 * Ends or restarts the process from coroutines that run apart from the route that asked for it.
 * Each start function spawns its task on the caller's executor and finishes without waiting for
 * it. The task awaits the clean-up on the blocking pool, pauses, and only then calls the
 * ProcessActions method that ends or replaces the process. The tasks share ownership of the
 * process object and the pool, because they can outlive the route's own references.
 */
#include "control/system/process_actions.hpp"

#include <chrono>
#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/asio_await.hpp"
#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/logger_of.hpp"
#include "platform/current_process.hpp"
#include "platform/process_start.hpp"
#include "platform/restart_in_place.hpp"

namespace corvanta::control {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_core::api_server">;

// Flushes the logs, then, through the null argument, every open C output stream. Text still
// buffered would be lost once the process is ended at once or replaced.
void write_out_log() {
    base::log::flush_all();
    std::fflush(nullptr);
}

// Forwards to the platform functions and to the given callback, and writes out the log before the
// two calls that may not return.
class SystemProcessActions final : public ProcessActions {
public:
    explicit SystemProcessActions(std::function<void()> stop_engine_and_clean_up)
        : stop_engine_and_clean_up_(std::move(stop_engine_and_clean_up)) {}

    void stop_engine_and_clean_up() override { stop_engine_and_clean_up_(); }
    std::uint32_t process_id() override { return platform::current_process_id(); }
    std::optional<std::filesystem::path> executable_path() override { return platform::current_executable_path(); }
    base::Result<std::uint32_t> start_hand_over(const std::string& program, const std::vector<std::string>& args,
                                                const std::filesystem::path& dir) override {
        return platform::start_hidden_detached(program, args, dir);
    }
    // The order matters: nothing after end_process_now can be counted on to run.
    void end_process(int code) override {
        write_out_log();
        platform::end_process_now(code);
    }
    bool can_restart_in_place() override { return platform::restart_in_place_supported(); }
    base::Error restart_in_place(const std::vector<std::string>& arguments) override {
        write_out_log();
        return platform::restart_in_place(arguments);
    }

private:
    std::function<void()> stop_engine_and_clean_up_;
};

// Stops the engine and cleans up (up to a dozen tools and the engine's own
// clean-up: the long lane), then pauses so that the route's reply goes out
// before the process ends or starts afresh.
asio::awaitable<void> clean_up_and_pause(ProcessActions& process, base::BlockingPool& pool) {
    // Capturing by reference is enough because the awaiting task keeps its shared_ptr in its
    // coroutine frame until this coroutine has finished.
    auto clean_up = [&process] { process.stop_engine_and_clean_up(); };
    // Awaited to its end before the pause starts, so the 400 ms are counted from the end of the
    // clean-up, however long that took.
    co_await base::run_blocking(pool.long_jobs(), clean_up);
    // The timer waits on this coroutine's executor without holding a thread, so the reply can be
    // sent meanwhile.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(std::chrono::milliseconds(400));
    co_await pause.async_wait(base::use_tuple);
}

// The pointers are taken by value so that the coroutine frame owns them across each suspension.
asio::awaitable<void> exit_task(std::shared_ptr<ProcessActions> process, std::shared_ptr<base::BlockingPool> pool) {
    co_await clean_up_and_pause(*process, *pool);
    process->end_process(0);
}

// The arguments are taken by value as well: they are read only after the clean-up and the pause,
// when the caller's vector may be gone.
asio::awaitable<void> restart_in_place_task(std::shared_ptr<ProcessActions> process,
                                            std::shared_ptr<base::BlockingPool> pool,
                                            std::vector<std::string> arguments) {
    co_await clean_up_and_pause(*process, *pool);
    const base::Error failed = process->restart_in_place(arguments);
    lg().error("重新启动 Corvanta 失败，引擎已停止 (按 Ctrl+C 退出): {}", failed.one_line());
}

}  // namespace

// The callback is kept as long as the returned object lives, and the tasks above run it on a pool
// thread, so whatever it captures must last that long and bear use from there.
std::shared_ptr<ProcessActions> system_process_actions(std::function<void()> stop_engine_and_clean_up) {
    return std::make_shared<SystemProcessActions>(std::move(stop_engine_and_clean_up));
}

base::Awaitable<void> start_exit_task(std::shared_ptr<ProcessActions> process,
                                      std::shared_ptr<base::BlockingPool> pool) {
    // Detached, so no one receives the task's result; the caller goes on to its reply while the
    // clean-up runs.
    asio::co_spawn(co_await asio::this_coro::executor, exit_task(std::move(process), std::move(pool)),
                   asio::detached);
}

base::Awaitable<void> start_restart_in_place_task(std::shared_ptr<ProcessActions> process,
                                                  std::shared_ptr<base::BlockingPool> pool,
                                                  std::vector<std::string> arguments) {
    asio::co_spawn(co_await asio::this_coro::executor,
                   restart_in_place_task(std::move(process), std::move(pool), std::move(arguments)), asio::detached);
}

}  // namespace corvanta::control

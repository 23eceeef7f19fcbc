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
#include "platform/current_process.hpp"
#include "platform/process_start.hpp"

namespace corvanta::control {
namespace {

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
    void end_process(int code) override {
        base::log::flush_all();
        std::fflush(nullptr);
        platform::end_process_now(code);
    }

private:
    std::function<void()> stop_engine_and_clean_up_;
};

asio::awaitable<void> exit_task(std::shared_ptr<ProcessActions> process, std::shared_ptr<base::BlockingPool> pool) {
    // Up to a dozen tools and the engine's own clean-up: the long lane.
    auto clean_up = [&process] { process->stop_engine_and_clean_up(); };
    co_await base::run_blocking(pool->long_jobs(), clean_up);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(std::chrono::milliseconds(400));
    co_await pause.async_wait(base::use_tuple);
    process->end_process(0);
}

}  // namespace

std::shared_ptr<ProcessActions> system_process_actions(std::function<void()> stop_engine_and_clean_up) {
    return std::make_shared<SystemProcessActions>(std::move(stop_engine_and_clean_up));
}

base::Awaitable<void> start_exit_task(std::shared_ptr<ProcessActions> process,
                                      std::shared_ptr<base::BlockingPool> pool) {
    asio::co_spawn(co_await asio::this_coro::executor, exit_task(std::move(process), std::move(pool)),
                   asio::detached);
}

}  // namespace corvanta::control

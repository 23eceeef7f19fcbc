#include "netstack/stack_runner.hpp"

#include <memory>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "netstack/runner_core.hpp"

namespace corvanta::netstack {

// The stack's own event loop. The work guard keeps it from returning before
// `run` has started the loop; it is let go when the loop ends, and the thread
// ends once the packet tasks are done too.
struct StackRunner::Thread {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
};

StackRunner::StackRunner(std::unique_ptr<detail::RunnerCore> core)
    : core_(std::move(core)), thread_(std::make_shared<Thread>()) {}
StackRunner::StackRunner(StackRunner&&) noexcept = default;
StackRunner& StackRunner::operator=(StackRunner&&) noexcept = default;
StackRunner::~StackRunner() {
    // A runner that never ran still ends its handles.
    if (core_) core_->finish();
}

asio::any_io_executor StackRunner::executor() const { return thread_->io.get_executor(); }

asio::awaitable<base::VoidResult> StackRunner::run() {
    std::shared_ptr<Thread> t = thread_;
    std::thread([t] {
        t->io.run();
    }).detach();
    auto body = [](detail::RunnerCore* core, std::shared_ptr<Thread> thread) -> asio::awaitable<base::VoidResult> {
        // Let go of the loop's hold on the thread however the loop ends.
        struct Release {
            std::shared_ptr<Thread> t;
            ~Release() { t->guard.reset(); }
        } release{std::move(thread)};
        co_return co_await core->loop();
    };
    co_return co_await asio::co_spawn(t->io, body(core_.get(), t), asio::use_awaitable);
}

}  // namespace corvanta::netstack

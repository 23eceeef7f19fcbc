/*
 * Starts an engine as a detached coroutine that owns it, and calls on_end, if given, once its run
 * has returned.
 */
#include "engine/engine_start.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/engine_log.hpp"

namespace corvanta::engine {
namespace {

asio::awaitable<void> engine_task(Engine engine, base::BroadcastReceiver shutdown_rx, std::function<void()> on_end) {
    auto result = co_await engine.run(std::move(shutdown_rx));
    if (!result) lg().error("Wintun 引擎停止: {}", result.error().debug());
    if (on_end) on_end();
}

}  // namespace

base::VoidResult EngineStart::spawn(asio::any_io_executor executor, Engine engine, std::function<void()> on_end) {
    EngineControl& control = *engine.runtime()->control();
    // The state leaves stopped before the task is queued, so a second start fails here and an exit
    // path already waits for this one. On failure on_end is not called.
    if (auto began = control.move(EngineState::stopped, EngineState::starting); !began) return began;
    auto [tx, rx] = base::make_broadcast();
    // Stored before the spawn, so a stop sent before the task first runs still has a sender.
    control.store_shutdown_sender(std::move(tx));
    asio::co_spawn(executor, engine_task(std::move(engine), std::move(rx), std::move(on_end)), asio::detached);
    return base::ok();
}

}  // namespace corvanta::engine

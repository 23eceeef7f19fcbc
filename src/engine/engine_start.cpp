#include "engine/engine_start.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/engine_log.hpp"

namespace corvanta::engine {
namespace {

asio::awaitable<void> engine_task(proto::CorvantaConfig config, router::RuleEngineHandle rule_engine,
                                  std::shared_ptr<Runtime> runtime, base::BroadcastReceiver shutdown_rx) {
    const std::shared_ptr<EngineControl> control = runtime->control();
    {
        auto engine = Engine::create(std::move(config), std::move(rule_engine), std::move(runtime));
        if (!engine) {
            lg().error("创建 Engine 实例失败: {}", engine.error().debug());
        } else {
            auto result = co_await engine->run(std::move(shutdown_rx));
            if (!result) lg().error("Wintun 引擎停止: {}", result.error().debug());
        }
    }
    control->running.store(false);
    control->capture_active.store(false);
}

}  // namespace

void spawn_engine(asio::any_io_executor executor, proto::CorvantaConfig config, router::RuleEngineHandle rule_engine,
                  std::shared_ptr<Runtime> runtime) {
    EngineControl& control = *runtime->control();
    bool expected = false;
    if (!control.running.compare_exchange_strong(expected, true)) return;
    auto [tx, rx] = base::make_broadcast();
    control.store_shutdown_sender(std::move(tx));
    asio::co_spawn(executor, engine_task(std::move(config), std::move(rule_engine), std::move(runtime), std::move(rx)),
                   asio::detached);
}

}  // namespace corvanta::engine

#include "engine/engine_start.hpp"

#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/log.hpp"

namespace corvanta::engine {
namespace {

spdlog::logger& lg() {
    static auto& l = base::log::target("corvanta_core::engine");
    return l;
}

struct ShutdownSenderSlot {
    std::mutex mu;
    std::optional<base::BroadcastSender> sender;
};

// Created by the first store; never destroyed (exit paths may still stop).
std::atomic<ShutdownSenderSlot*> g_slot{nullptr};
std::once_flag g_slot_once;

ShutdownSenderSlot& slot() {
    std::call_once(g_slot_once, [] { g_slot.store(new ShutdownSenderSlot()); });
    return *g_slot.load();
}

asio::awaitable<void> engine_task(proto::CorvantaConfig config, RuleEngineHandle rule_engine,
                                  base::BroadcastReceiver shutdown_rx) {
    {
        auto engine = Engine::create(std::move(config), std::move(rule_engine));
        if (!engine) {
            lg().error("创建 Engine 实例失败: {}", engine.error().debug());
        } else {
            auto result = co_await engine->run(std::move(shutdown_rx));
            if (!result) lg().error("Wintun 引擎停止: {}", result.error().debug());
        }
    }
    ENGINE_RUNNING.store(false);
    WINTUN_ACTIVE.store(false);
}

}  // namespace

void store_shutdown_sender(base::BroadcastSender sender) {
    std::optional<base::BroadcastSender> old;
    {
        auto& s = slot();
        std::lock_guard g(s.mu);
        old = std::move(s.sender);
        s.sender = std::move(sender);
    }
    // The old sender is dropped outside the lock (its channel may close).
}

void stop_engine() {
    ShutdownSenderSlot* s = g_slot.load();
    if (s == nullptr) return;
    std::lock_guard g(s->mu);
    if (s->sender) (void)s->sender->send();
}

void spawn_engine(asio::any_io_executor executor, proto::CorvantaConfig config, RuleEngineHandle rule_engine) {
    bool expected = false;
    if (!ENGINE_RUNNING.compare_exchange_strong(expected, true)) return;
    auto [tx, rx] = base::make_broadcast();
    store_shutdown_sender(std::move(tx));
    asio::co_spawn(executor, engine_task(std::move(config), std::move(rule_engine), std::move(rx)), asio::detached);
}

}  // namespace corvanta::engine

// Engine::run: start, capture set-up (or compatibility mode), wait for the
// shutdown signal, clean-up.
#include <chrono>
#include <mutex>

#include <asio/this_coro.hpp>

#include "engine/capture_setup.hpp"
#include "engine/engine.hpp"
#include "engine/engine_log.hpp"
#include "engine/packet_pumps.hpp"
#include "engine/route_manager.hpp"
#include "platform/allocator_tuning.hpp"

namespace corvanta::engine {
namespace {

// How long a stop waits for the stacks' last packets.
constexpr std::chrono::milliseconds kResetWait{3000};

}  // namespace

asio::awaitable<base::VoidResult> Engine::run(base::BroadcastReceiver shutdown_rx) {
    EngineControl& control = *runtime_->control();
    // start_engine has begun the life already, before the run was spawned,
    // so that a stop sent before this point still waits for the clean-up.
    if (control.state() != EngineState::starting) {
        if (auto began = control.move(EngineState::stopped, EngineState::starting); !began) co_return began;
    }
    lg().info("正在启动 Corvanta 核心服务...");
    platform::return_large_blocks_when_freed();

    CaptureHandles capture = set_up_capture(*this, co_await asio::this_coro::executor);
    (void)control.move(EngineState::starting, EngineState::running);
    lg().info("Corvanta 核心引擎已就绪，正在监听分流事件...");

    switch (co_await shutdown_rx.recv()) {
    case base::RecvStatus::Received:
        lg().info("接收到关闭信号，开始清理网络环境...");
        break;
    case base::RecvStatus::Closed:
        lg().info("关闭通道已关闭，开始清理网络环境...");
        break;
    case base::RecvStatus::Lagged:
        lg().warn("shutdown_rx 收到通道异常: Lagged({})", shutdown_rx.missed());
        break;
    }

    control.settle(EngineState::stopping);
    control.capture()->set(false);
    // The reader thread would notice the flag only at its next packet; waking
    // it now lets the workers end in their chain and release the adapter, so
    // that a later engine of this process can open it again.
    if (capture.session) capture.session->stop();
    // As the stacks end they reset every captured connection; the resets
    // must leave through the adapter before it goes (the process may end
    // right after this run), or the programs would wait minutes on
    // connections nobody serves any more. Their relays end meanwhile and
    // close the upstream sockets.
    co_await wait_for_writers(capture.writers, kResetWait);
    runtime_->capture().withdraw_routes();
    runtime_->capture().withdraw_adapter();
    runtime_->capture().withdraw_local_proxies();
    runtime_->direct()->local_proxy_guard.store(nullptr);
    {
        std::lock_guard g(capture.routes->mu);
        capture.routes->routes.remove_all();
    }
    runtime_->cleanup_split_routes();
    runtime_->capture().withdraw_physical_card();
    lg().info("Corvanta 已优雅退出并恢复物理网络。");
    // Only now: exit and restart wait for this before ending the process.
    control.settle(EngineState::stopped);
    co_return base::ok();
}

}  // namespace corvanta::engine

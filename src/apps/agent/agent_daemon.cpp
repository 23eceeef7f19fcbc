#include "apps/agent/agent_daemon.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "apps/agent/accept_pause.hpp"
#include "apps/agent/address_text.hpp"
#include "apps/agent/client_places.hpp"
#include "apps/agent/hub_reporter.hpp"
#include "apps/host/ctrl_c.hpp"
#include "apps/host/descriptor_limit_at_start.hpp"
#include "apps/host/open_listener.hpp"
#include "base/asio_await.hpp"
#include "base/log_limit.hpp"
#include "base/log_text.hpp"
#include "base/logger_of.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/listen_socket.hpp"
#include "proxy/endpoint.hpp"
#include "router/rule_engine.hpp"

namespace corvanta::apps::agent {
namespace {

using asio::ip::tcp;
using base::Result;

constexpr auto lg = &base::log::logger_of<"corvanta_agent::daemon">;

// What the accept loop and the shutdown waiter share, both on one strand.
struct Listener {
    explicit Listener(const asio::any_io_executor& executor) : acceptor(executor), pause_timer(executor) {}
    tcp::acceptor acceptor;
    asio::steady_timer pause_timer;
    bool stopping = false;
};

asio::awaitable<Result<void>> bind_listener(tcp::acceptor& acceptor, const std::string& listen_addr) {
    auto endpoints = co_await resolve_address_text(listen_addr);
    Result<void> bound = base::Error("could not resolve to any address");
    if (!endpoints) {
        bound = std::move(endpoints).error();
    } else {
        for (const auto& endpoint : *endpoints) {
            const std::error_code ec = host::open_listener(acceptor, endpoint);
            bound = ec ? Result<void>(base::io_error(ec)) : base::ok();
            if (bound) break;
        }
    }
    if (!bound) co_return std::move(bound).error().context("绑定服务地址 " + listen_addr + " 失败");
    co_return base::ok();
}

// A signal, the channel closing (its only sender is gone) or lost signals:
// every outcome stops the accept loop.
asio::awaitable<void> wait_for_shutdown(base::BroadcastReceiver shutdown, std::shared_ptr<Listener> listener) {
    (void)co_await shutdown.recv();
    listener->stopping = true;
    std::error_code ignored;
    listener->acceptor.cancel(ignored);
    listener->pause_timer.cancel();
}

}  // namespace

Result<AgentDaemon> AgentDaemon::create(AgentConfig config, std::shared_ptr<sniffer::ProcessSniffer> sniffer,
                                        std::shared_ptr<base::DescriptorBudget> descriptors) {
    lg().info("初始化 Corvanta Linux Agent 探针 [{}]...", base::loggable(config.agent_id));
    AgentDaemon d;
    d.stats_ = std::make_shared<AgentStats>();
    d.sniffer_ = sniffer ? std::move(sniffer) : std::shared_ptr<sniffer::ProcessSniffer>(sniffer::create_sniffer());
    CV_TRY_ASSIGN(d.router_, router::RuleEngine::create(config.rules, fallback_outbound(config)));
    // The agent's own direct path (no engine publishes a card here); its
    // outbounds keep it.
    d.dispatcher_ = std::make_shared<const proxy::OutboundDispatcher>(config.outbounds,
                                                                      std::make_shared<proxy::DirectPath>());
    d.running_ = std::make_shared<std::atomic<bool>>(false);
    d.descriptors_ = descriptors ? std::move(descriptors)
                                 : base::DescriptorBudget::create(
                                       base::DescriptorBudget::capacity_for(platform::descriptor_limit()));
    d.config_ = std::move(config);
    return d;
}

router::RouteDecision AgentDaemon::route(const proto::FlowMeta& flow) const { return router_->route(flow); }

asio::awaitable<Result<void>> AgentDaemon::run(asio::io_context& io, base::BroadcastReceiver shutdown) {
    auto listener = std::make_shared<Listener>(co_await asio::this_coro::executor);
    CV_CO_TRY(co_await bind_listener(listener->acceptor, config_.listen_addr));
    lg().info("Corvanta Agent 已成功就绪，监听于 SOCKS/分流中枢: {}", base::loggable(config_.listen_addr));
    lg().info("当前搭载规则数量: {} 项 | 出站节点: {} 个", config_.rules.size(), config_.outbounds.size());
    running_->store(true);
    spawn_watchdog(io.get_executor(), stats_, config_.watchdog_interval_secs);

    if (config_.hub_addr) {
        std::uint16_t port = announced_port(config_.listen_addr);
        // A listen address with port 0 binds a port the system picks: the
        // hub is told that one, not 0.
        if (port == 0) {
            std::error_code ec;
            port = listener->acceptor.local_endpoint(ec).port();
        }
        HubReporter reporter{*config_.hub_addr, config_.agent_id, running_, stats_, port};
        asio::co_spawn(io, hub_reporter_task(std::move(reporter)), asio::detached);
    }

    asio::co_spawn(co_await asio::this_coro::executor, wait_for_shutdown(std::move(shutdown), listener),
                   asio::detached);
    const ClientHandles handles{stats_, sniffer_, router_, dispatcher_};
    AcceptPause pause;
    while (!listener->stopping) {
        const asio::any_io_executor client_executor = asio::make_strand(io);
        auto [ec, socket] = co_await listener->acceptor.async_accept(client_executor, base::use_tuple);
        if (listener->stopping) break;
        if (ec) {
            // Clients can make accepting fail at will (by holding every
            // descriptor, say): the line is limited.
            static base::log::LogLimit lines;
            lines.warn(lg(), "接收客户端连接失败: {}", base::io_error(ec).message());
            listener->pause_timer.expires_after(pause.after_failure());
            (void)co_await listener->pause_timer.async_wait(base::use_tuple);
            continue;
        }
        pause.after_success();
        std::optional<base::DescriptorBudget::Share> places = admit_client(*descriptors_);
        if (!places) continue;  // (closed with the socket)
        std::error_code peer_ec;
        const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
        if (peer_ec) continue;  // gone again before it could be served
        (void)platform::keep_from_children(static_cast<platform::NativeSocket>(socket.native_handle()));
        spawn_socks_client(std::move(socket), proxy::from_endpoint(peer), handles, std::move(*places));
    }

    lg().info("Agent 接收到关闭信号，正在优雅停止...");
    running_->store(false);
    lg().info("Corvanta Agent 进程安全退出。");
    std::error_code ignored;
    listener->acceptor.close(ignored);
    co_return base::ok();
}

Result<void> run_agent(asio::io_context& io, const std::filesystem::path& config_path) {
    // Before the daemon sizes its clients' budget by the limit.
    host::raise_descriptor_limit_at_start(base::log::logger_of<"corvanta_agent">());
    CV_TRY_ASSIGN(auto config, load_agent_config(config_path, LoadLog::Run));
    CV_TRY_ASSIGN(auto daemon, AgentDaemon::create(std::move(config)));

    // Made before the listener is bound, so a Ctrl+C that comes early waits
    // in the channel. The watcher holds the only sender: when it cannot
    // register, the sender goes away with it and the closed channel stops
    // the service right after start.
    auto [shutdown_tx, shutdown_rx] = base::make_broadcast();
    (void)host::watch_ctrl_c(io, [tx = std::move(shutdown_tx)]() mutable {
        base::log::logger_of<"corvanta_agent">().info("捕获到退出信号 (Ctrl+C)，正在向 Agent 广播退出指令...");
        (void)tx.send();
    });

    auto finished = asio::co_spawn(asio::make_strand(io), daemon.run(io, std::move(shutdown_rx)), asio::use_future);
    return finished.get();
}

}  // namespace corvanta::apps::agent

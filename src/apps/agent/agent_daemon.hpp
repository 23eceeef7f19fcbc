// The agent's state and its `run` service: the SOCKS5 listener on the
// configured address, the watchdog, the hub reporter when a hub is named,
// and one client task per accepted connection until the shutdown channel
// delivers or closes. Log target "corvanta_agent::daemon".
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "apps/agent/agent_config.hpp"
#include "apps/agent/agent_stats.hpp"
#include "apps/agent/socks_server.hpp"
#include "base/broadcast.hpp"
#include "base/descriptor_budget.hpp"
#include "base/result.hpp"
#include "router/flow_router.hpp"

namespace corvanta::apps::agent {

class AgentDaemon {
public:
    // Logs "初始化 Corvanta Linux Agent 探针 [<agent_id>]..." and builds the
    // counters, the process lookup (`sniffer`, or this system's), the rule
    // engine with the fallback outbound, and the dispatcher. Nothing changes
    // after creation but the counters and the running flag. `descriptors`
    // is what clients may hold (null: the process's descriptor limit now in
    // force, less the reserve).
    static base::Result<AgentDaemon> create(AgentConfig config,
                                            std::shared_ptr<sniffer::ProcessSniffer> sniffer = nullptr,
                                            std::shared_ptr<base::DescriptorBudget> descriptors = nullptr);

    // The rule name and outbound tag the rules give `flow`.
    router::RouteDecision route(const proto::FlowMeta& flow) const;

    // Binds the listen address (every resolved address in turn; the error
    // "绑定服务地址 <listen_addr> 失败" over the last cause), logs the two ready
    // lines, sets the running flag, starts the watchdog and the hub reporter
    // and accepts until `shutdown` delivers, closes or lags; then clears the
    // flag between the two shutdown lines and closes the listener. Client
    // tasks are not waited for. A client the descriptor budget has no room
    // for (two descriptors each: its socket and the upstream one) is closed
    // at once, as is one past its owner's share once that is known
    // (client_places.hpp). Runs on a strand of `io` (or on a context
    // that one thread runs); the tasks it starts run on `io`.
    asio::awaitable<base::Result<void>> run(asio::io_context& io, base::BroadcastReceiver shutdown);

    const AgentConfig& config() const { return config_; }
    const std::shared_ptr<AgentStats>& stats() const { return stats_; }
    const std::shared_ptr<std::atomic<bool>>& running() const { return running_; }

private:
    AgentDaemon() = default;

    AgentConfig config_;
    std::shared_ptr<AgentStats> stats_;
    std::shared_ptr<sniffer::ProcessSniffer> sniffer_;
    std::shared_ptr<const router::FlowRouter> router_;
    std::shared_ptr<const proxy::OutboundDispatcher> dispatcher_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<base::DescriptorBudget> descriptors_;
};

// The `run` sub-command: loads the configuration (with its log lines),
// builds the daemon, makes the shutdown channel whose only sender the
// Ctrl+C/SIGTERM watcher holds, and serves until shutdown.
base::Result<void> run_agent(asio::io_context& io, const std::filesystem::path& config);

}  // namespace corvanta::apps::agent

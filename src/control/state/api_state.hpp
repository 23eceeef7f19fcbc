// ApiServer's shared state as the connection tasks and the node-health loop
// see it: one instance per server, held by every task through a shared
// handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/async_rwlock.hpp"
#include "base/command_runner.hpp"
#include "control/state/config_store.hpp"
#include "engine/engine.hpp"
#include "health/agent_hub.hpp"
#include "health/failover_manager.hpp"
#include "sniffer/process_sniffer.hpp"

namespace asio {
class thread_pool;
}

namespace corvanta::control {

struct ApiState {
    std::shared_ptr<health::AgentHub> hub;
    // The process lookup the hub was made over (the status route's TCP table).
    std::shared_ptr<sniffer::ProcessSniffer> sniffer;
    // Folder of "config.yaml", "theme.json" and "version.json"; empty for
    // the process's working directory, resolved at every access.
    std::filesystem::path work_dir;
    std::shared_ptr<ConfigStore> config;
    // The compiled rules, shared with an engine that runs beside the API.
    engine::RuleEngineHandle rule_engine;
    std::shared_ptr<health::FailoverManager> failover;
    std::shared_ptr<base::AsyncRwLock<std::string>> version_text;
    // Starts the system tools (reg, gsettings, ...).
    std::shared_ptr<base::CommandRunner> commands;
    // Where child processes, file accesses and system tables are waited for.
    std::shared_ptr<asio::thread_pool> blocking;
    std::uint16_t port = 0;

    std::filesystem::path file(const char* name) const { return work_dir / name; }
};

}  // namespace corvanta::control

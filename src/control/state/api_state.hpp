// ApiServer's shared state as the connection tasks and the node-health loop
// see it: one instance per server, held by every task through a shared
// handle.
//
// Every member is held through a pointer to a type declared here only by
// name, so this header costs a route file nothing: the file includes the
// headers of the members it uses ("control/state/config_store.hpp" for
// `config`, "health/agent_hub.hpp" for `hub`, "base/async_rwlock.hpp" for
// `version_text`, "base/blocking_pool.hpp" for `blocking`, ...).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control/server/connection_limits.hpp"
#include "control/state/side_files.hpp"
#include "router/rule_engine_handle.hpp"

namespace corvanta::base {
template <class T>
class AsyncRwLock;
template <class T>
class SnapshotSlot;
class BlockingPool;
class CommandRunner;
}  // namespace corvanta::base

namespace corvanta::health {
class AgentHub;
class FailoverManager;
}  // namespace corvanta::health

namespace corvanta::sniffer {
class ProcessSniffer;
}

namespace corvanta::launcher {
class LauncherHost;
}

namespace corvanta::engine {
class Runtime;
}

namespace corvanta::platform {
class Accounts;
}

namespace corvanta::control {

struct ConfigStore;
class ProcessActions;
class AccountPlaces;
class SystemProxyReading;

struct ApiState {
    std::shared_ptr<health::AgentHub> hub;
    // The process lookup the hub was made over (the status route's TCP table).
    std::shared_ptr<sniffer::ProcessSniffer> sniffer;
    // The working folder: where a restart or an update starts the program
    // again and looks for a new build; empty for the process's working
    // directory, resolved at every access.
    std::filesystem::path work_dir;
    // The configuration file the service runs on: what `config` was read
    // from and is saved to, and whose owner may change the routing. A
    // relative path is resolved against the working directory. Its folder
    // holds the side files.
    std::filesystem::path config_file;
    std::shared_ptr<ConfigStore> config;
    // The compiled rules, shared with an engine that runs beside the API.
    router::RuleEngineHandle rule_engine;
    // What the API shares with the engine ("engine/runtime.hpp"): tracker,
    // fake-IP pool, dispatcher, capture status and the engine control.
    std::shared_ptr<engine::Runtime> runtime;
    std::shared_ptr<health::FailoverManager> failover;
    std::shared_ptr<base::AsyncRwLock<std::string>> version_text;
    // Starts the system tools (reg, gsettings, ...).
    std::shared_ptr<base::CommandRunner> commands;
    // Whether the system proxy is on, read through `commands` at most once a
    // second ("control/state/system_proxy_reading.hpp").
    std::shared_ptr<SystemProxyReading> system_proxy;
    // Where child processes, file accesses and system tables are waited for:
    // the process's pool for the control API unless the server was given
    // another, apart from the runtime's, which the engine's decisions on new
    // flows wait on (its long_jobs() lane takes the update fetches and the
    // hand-over).
    std::shared_ptr<base::BlockingPool> blocking;
    // Ends or restarts the process (exit, restart, upgrade).
    std::shared_ptr<ProcessActions> process;
    // Who runs the service, who owns `config_file` and who sent a request:
    // only the first two may change the routing (routes/route_access.hpp).
    std::shared_ptr<platform::Accounts> accounts;
    // Starts applications for POST /api/launch.
    std::shared_ptr<launcher::LauncherHost> launcher;
    // Set by command-line hosts: restart and upgrade start the executable
    // again with these arguments and never install a file over it.
    std::optional<std::vector<std::string>> restart_arguments;
    // The public key an update must be signed by; empty: none is installed.
    std::string update_key;
    // Held (write) across a failover settings read-modify-write, so that two
    // changes sent together both take effect.
    std::shared_ptr<base::AsyncRwLock<std::monostate>> settings_update;
    // Launches started through POST /api/launch and not yet answered.
    std::atomic<int> launches_running{0};
    // How long each class of route may take (routes/route_table.cpp).
    RouteDeadlines deadlines;
    // The long-job lane's places per client account
    // ("control/server/account_places.hpp").
    std::shared_ptr<AccountPlaces> long_job_places;
    std::uint16_t port = 0;

    // "theme.json", "version.json", the failover settings and the update
    // manifest: beside the configuration file, read only when trusted.
    SideFiles side_files() const { return SideFiles{config_file}; }
};

}  // namespace corvanta::control

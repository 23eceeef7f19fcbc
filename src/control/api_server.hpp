// ApiServer: the control API of one process. The hosting program creates it,
// binds a listener on 127.0.0.1 and the server's port itself, and runs
// `serve` on its multi-thread io_context for the life of the process.
//
// One request per connection: each accepted connection is a task of its own
// on its own strand that reads one request, answers it (or closes without a
// reply when nothing usable arrived) and closes. Limits that keep a slow or
// hostile client from holding the server (control/server/connection_limits.hpp):
// the request head must arrive within 3 s and the whole request within 15 s,
// a route reads only the body it takes, its handler has a deadline, and its
// reply must be written within 10 s; at most 256 connections are served at
// once, 32 of them kept for the owners (the service's account and
// config.yaml's owner) and at most 64 held by any other account, and when no
// slot is free the oldest connection still reading its request, of the
// account holding the most, is closed to make room; one account holds at
// most 2 places of the long-job lane; a failing accept backs off for 100 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/command_runner.hpp"
#include "base/result.hpp"
#include "control/state/api_state.hpp"
#include "control/health_loop.hpp"
#include "control/server/connection_limits.hpp"
#include "control/server/connection_slots.hpp"
#include "control/update/update_signature.hpp"
#include "health/node_probe.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::control {

class ApiServer {
public:
    struct Options {
        // The working folder (ApiState::work_dir); empty for the working
        // directory.
        std::filesystem::path work_dir;
        // The configuration file the API reads and writes, the one the
        // service runs on (`corvanta run --config`); empty for "config.yaml"
        // in `work_dir`. Its owner may change the routing; its folder holds
        // the side files.
        std::filesystem::path config_file;
        // Starts the system tools; null for the process's own runner.
        std::shared_ptr<base::CommandRunner> commands;
        std::chrono::steady_clock::duration health_period = kHealthCheckPeriod;
        health::ProbeLimits probe_limits{};
        ConnectionLimits limits{};
        // Where blocking work runs; null for the process's pool for the
        // control API (base::api_blocking_pool), never the engine's: no
        // client's requests may keep a new flow waiting.
        std::shared_ptr<base::BlockingPool> blocking;
        // Ends and restarts the process; null for the running process.
        std::shared_ptr<ProcessActions> process;
        // Starts applications; null for this computer.
        std::shared_ptr<launcher::LauncherHost> launcher;
        // Who runs the service and owns its files, and who asks; null for
        // this computer's accounts.
        std::shared_ptr<platform::Accounts> accounts;
        // Shared with the engine the hosting program runs beside the API;
        // null for one of the server's own (no engine beside it).
        std::shared_ptr<engine::Runtime> runtime;
        // Command-line hosts (`run`, the `gui` fallback) give their own
        // arguments: a restart or upgrade starts the same executable with
        // them, and no desktop-program file is installed over it.
        std::optional<std::vector<std::string>> restart_arguments;
        // The public key updates must be signed by: the one built in, unless
        // a test gives its own.
        std::string update_key = std::string(built_in_update_key());
    };

    // Refuses a configuration file that other accounts could change
    // (state/config_trust.hpp), so that every program serving the API
    // refuses it; then loads the configuration (or the built-in default),
    // compiles its rules, builds the failover manager and the agent hub over
    // `sniffer`, reads the running version and the side files beside the
    // configuration (state/side_files.hpp). Binds nothing; blocking.
    static base::Result<std::shared_ptr<ApiServer>> create(std::shared_ptr<sniffer::ProcessSniffer> sniffer,
                                                           std::uint16_t port);
    static base::Result<std::shared_ptr<ApiServer>> create(std::shared_ptr<sniffer::ProcessSniffer> sniffer,
                                                           std::uint16_t port, Options options);

    ~ApiServer();

    // Logs the dashboard address, starts the node-health loop and accepts
    // connections for ever on `listener` (bound by the caller).
    asio::awaitable<void> serve(asio::ip::tcp::acceptor listener);

    // The compiled rules; an engine given this handle follows rule edits.
    const router::RuleEngineHandle& rule_engine() const { return state_->rule_engine; }
    const std::shared_ptr<ApiState>& state() const { return state_; }
    // 127.0.0.1 and the port given to `create`.
    asio::ip::tcp::endpoint bind_addr() const;

    ApiServer(std::shared_ptr<ApiState> state, Options options);

private:
    std::shared_ptr<ApiState> state_;
    Options options_;
    std::shared_ptr<ConnectionSlots> slots_;
};

}  // namespace corvanta::control

// Reporting to a hub: one registration, then a heartbeat every 5 seconds,
// each a hand-made HTTP/1.1 POST of a JSON record on a connection of its own
// whose reply is never read. Silent apart from one line at start (target
// "corvanta_agent::daemon").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "apps/agent/agent_stats.hpp"
#include "base/result.hpp"
#include "proto/agent_report.hpp"

namespace corvanta::apps::agent {

// The hub address without every leading "http://", then every leading
// "https://" (a hub is spoken to in plain HTTP whatever the prefix says).
std::string hub_host_text(std::string_view hub_addr);

// The request as written: head and body.
std::string hub_request(std::string_view host, std::string_view path, std::string_view body);

// Connects to the hub (each resolved address in turn), writes the whole
// request and closes at once. Fails when the address does not resolve, no
// connection is made or the write fails.
asio::awaitable<base::Result<void>> post_json(std::string hub_addr, std::string path, std::string body);

// The host name the agent registers: HOSTNAME, else COMPUTERNAME (each when
// set and valid Unicode; empty counts as set), else "linux-probe".
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::string agent_hostname(const EnvLookup& getenv);

proto::AgentRegisterPayload registration_record(const std::string& agent_id, std::string hostname,
                                                std::uint16_t port);
proto::AgentHeartbeatPayload heartbeat_record(const std::string& agent_id, const StatsSnapshot& snapshot);

struct HubReporter {
    std::string hub_addr;  // as configured
    std::string agent_id;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<AgentStats> stats;
    std::uint16_t port = 0;  // announced for the SOCKS5 server
    std::chrono::seconds period = std::chrono::seconds(5);
};

// Registers, then sends a heartbeat at every tick of a fixed-rate timer
// (the first at once) until it finds `running` cleared. A registration that
// was not written whole is tried again before each heartbeat until one is:
// an agent started before its hub becomes known once the hub is up.
asio::awaitable<void> hub_reporter_task(HubReporter reporter);

}  // namespace corvanta::apps::agent

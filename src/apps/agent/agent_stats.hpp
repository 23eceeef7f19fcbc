// The agent's connection counters, their snapshot for the hub, and the
// watchdog that logs them periodically (target "corvanta_agent::monitor").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

namespace corvanta::apps::agent {

// One per agent process, shared by the client tasks (which change it), the
// hub reporter and the watchdog (which read it). Lock-free; every change is
// one sequentially consistent atomic operation, so a reader may see the
// active count raised before the total.
struct AgentStats {
    std::atomic<std::uint64_t> active_connections{0};  // replied to and still relaying
    std::atomic<std::uint64_t> total_connections{0};   // replied to since start
    std::atomic<std::uint64_t> failed_connections{0};  // relays that ended with an error
    std::atomic<std::uint64_t> bytes_rx{0};            // reported, never counted: stays 0
    std::atomic<std::uint64_t> bytes_tx{0};            // reported, never counted: stays 0
    std::atomic<std::uint64_t> reconnects{0};          // shown, never counted: stays 0
    const std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();

    // Active +1, then total +1.
    void connection_opened();
    // Active -1, never below 0.
    void connection_closed();
    void connection_failed();
};

struct StatsSnapshot {
    std::string rx_text;  // human_bytes of bytes_rx
    std::string tx_text;
    std::uint64_t active_connections = 0;
    std::uint64_t total_connections = 0;
    std::uint64_t failed_connections = 0;
    std::uint64_t bytes_rx = 0;
    std::uint64_t bytes_tx = 0;
    std::uint64_t reconnects = 0;
    std::uint64_t uptime_secs = 0;
};

// Each counter read once; the values need not come from one instant.
StatsSnapshot stats_snapshot(const AgentStats& stats);

// The warning is due when anything failed and ten times the failures exceed
// the total.
bool stability_warning_due(std::uint64_t failed, std::uint64_t total);

// Bytes per second over one period: the growth since the previous reading (0
// when the counter went back) divided by the period in whole seconds.
std::uint64_t byte_rate(std::uint64_t now, std::uint64_t before, std::uint64_t period_secs);

// Starts the watchdog on `executor` and keeps no handle to it: a status line
// at once and then every `period_secs` (at least 1) on a fixed schedule, plus
// the stability warning when it is due. It runs until the process ends.
void spawn_watchdog(asio::any_io_executor executor, std::shared_ptr<AgentStats> stats, std::uint64_t period_secs);

}  // namespace corvanta::apps::agent

// The two records an agent reports to its hub: the registration (once) and
// the heartbeat (every 5 s). The agent writes them, the hub reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace corvanta::proto {

struct AgentRegisterPayload {
    std::string node_id;
    std::string hostname;
    std::string os;
    std::string ip;
    std::uint16_t port = 0;  // the agent's SOCKS5 listener

    // The request body: compact, members in ascending key order.
    std::string to_json() const;
    // Object (any order, unknown members skipped) or five-element array.
    static base::Result<AgentRegisterPayload> from_json(std::string_view body);

    bool operator==(const AgentRegisterPayload&) const = default;
};

struct AgentHeartbeatPayload {
    std::string node_id;
    std::uint64_t active_connections = 0;
    std::uint64_t total_connections = 0;
    std::uint64_t bytes_rx = 0;
    std::uint64_t bytes_tx = 0;
    double latency_ms = 0;
    std::string speed_rx_human;  // shown by the hub as it is
    std::string speed_tx_human;

    std::string to_json() const;
    // Object (any order, unknown members skipped) or eight-element array.
    static base::Result<AgentHeartbeatPayload> from_json(std::string_view body);

    bool operator==(const AgentHeartbeatPayload&) const = default;
};

constexpr auto json_record(base::json::Tag<AgentRegisterPayload>) {
    namespace j = base::json;
    using P = AgentRegisterPayload;
    return j::record<P>("struct AgentRegisterPayload", j::field<&P::node_id>("node_id"),
                        j::field<&P::hostname>("hostname"), j::field<&P::os>("os"), j::field<&P::ip>("ip"),
                        j::field<&P::port>("port"));
}

constexpr auto json_record(base::json::Tag<AgentHeartbeatPayload>) {
    namespace j = base::json;
    using P = AgentHeartbeatPayload;
    return j::record<P>("struct AgentHeartbeatPayload", j::field<&P::node_id>("node_id"),
                        j::field<&P::active_connections>("active_connections"),
                        j::field<&P::total_connections>("total_connections"), j::field<&P::bytes_rx>("bytes_rx"),
                        j::field<&P::bytes_tx>("bytes_tx"), j::field<&P::latency_ms>("latency_ms"),
                        j::field<&P::speed_rx_human>("speed_rx_human"),
                        j::field<&P::speed_tx_human>("speed_tx_human"));
}

// A byte count as the agent reports it: "{} B", then "{:.1} KB", "{:.2} MB"
// and "{:.2} GB" in steps of 1024.
std::string human_bytes(std::uint64_t n);

}  // namespace corvanta::proto

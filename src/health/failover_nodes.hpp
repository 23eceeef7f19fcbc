// The health picture of the upstream proxy nodes: one status record per
// SOCKS5 or HTTP outbound, the record of an automatic switch-over, and the
// pure steps of a probe pass (recording results, choosing a backup).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"
#include "health/node_probe.hpp"
#include "proto/config.hpp"

namespace corvanta::health {

namespace node_state {
inline constexpr const char* kOnline = "online";
inline constexpr const char* kDegraded = "degraded";
inline constexpr const char* kOffline = "offline";
}  // namespace node_state

// `last_checked` before the first probe pass.
inline constexpr const char* kNotTestedFromConfig = "待测速";
inline constexpr const char* kNotTestedAdded = "未测速";

inline constexpr const char* kFailoverReason = "主力出站节点失联/超时，自动切换至高可用备用节点";

struct ProxyNodeStatus {
    std::string tag;
    std::string server;
    std::uint16_t port = 0;
    std::string protocol;               // "SOCKS5", "HTTP" or the text a user saved
    std::optional<double> latency_ms;   // only after a successful probe
    std::string status = node_state::kOnline;
    bool active = false;                // the primary node
    bool is_backup = true;              // always the opposite of `active`
    std::string last_checked;
    std::uint32_t fail_count = 0;       // failed probes in a row
    bool operator==(const ProxyNodeStatus&) const = default;
};

struct FailoverEvent {
    std::string timestamp;  // clock text of the probe pass
    std::string from_tag;
    std::string to_tag;
    std::string reason = kFailoverReason;
    double latency_ms = 0;  // the new primary's latency in that pass
    bool operator==(const FailoverEvent&) const = default;
};

// JSON forms (written in these key orders; health_json.hpp for the others).
constexpr auto json_record(base::json::Tag<ProxyNodeStatus>) {
    namespace j = base::json;
    using N = ProxyNodeStatus;
    return j::record<N>("struct ProxyNodeStatus", j::field<&N::tag>("tag"), j::field<&N::server>("server"),
                        j::field<&N::port>("port"), j::field<&N::protocol>("protocol"),
                        j::field<&N::latency_ms>("latency_ms"), j::field<&N::status>("status"),
                        j::field<&N::active>("active"), j::field<&N::is_backup>("is_backup"),
                        j::field<&N::last_checked>("last_checked"), j::field<&N::fail_count>("fail_count"));
}

constexpr auto json_record(base::json::Tag<FailoverEvent>) {
    namespace j = base::json;
    using E = FailoverEvent;
    return j::record<E>("struct FailoverEvent", j::field<&E::timestamp>("timestamp"),
                        j::field<&E::from_tag>("from_tag"), j::field<&E::to_tag>("to_tag"),
                        j::field<&E::reason>("reason"), j::field<&E::latency_ms>("latency_ms"));
}

// One node per Socks5 or Http outbound in configuration order, the first
// active; the fallback node "local-socks" (127.0.0.1:10808) when there is none.
std::vector<ProxyNodeStatus> build_failover_nodes(const proto::CorvantaConfig& config);

// Time of day at UTC+8 as "HH:MM:SS" (no date, no daylight saving).
std::string format_clock_utc8(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Stores one probe result in a node: latency, status and failure count, and
// the pass's clock text. The probe message is not kept.
void record_probe(ProxyNodeStatus& node, const ProbeResult& result, const std::string& clock_text);

// Backup choice among the nodes other than `primary` (by position) whose
// status is not "offline". `eligible`, when given, further limits the choice
// to the positions it marks true (one flag per node).
// Lowest latency (nodes without one do not take part; first of equals wins):
std::optional<std::size_t> pick_fastest_backup(const std::vector<ProxyNodeStatus>& nodes, std::size_t primary,
                                               const std::vector<bool>* eligible = nullptr);
// First in list order:
std::optional<std::size_t> first_backup_candidate(const std::vector<ProxyNodeStatus>& nodes, std::size_t primary,
                                                  const std::vector<bool>* eligible = nullptr);

}  // namespace corvanta::health

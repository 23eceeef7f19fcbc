// JSON forms of the node-health and hub records, for the control API's
// replies. Include only where replies are built: it pulls in nlohmann-json.
//
// Typed forms keep the records' own key order (the lists the API returns);
// forms embedded in a reply that is built as a generic JSON value come out
// with their keys in ascending order. Not-finite numbers are written as null.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "health/agent_hub.hpp"
#include "health/failover_nodes.hpp"
#include "health/node_probe.hpp"

namespace corvanta::health {

// {"tag",...,"fail_count"} in field order.
nlohmann::ordered_json node_json(const ProxyNodeStatus& node);
// The same ten keys in ascending order ("active", "fail_count", ...).
nlohmann::json node_json_sorted(const ProxyNodeStatus& node);
nlohmann::ordered_json nodes_json(const std::vector<ProxyNodeStatus>& nodes);
nlohmann::json nodes_json_sorted(const std::vector<ProxyNodeStatus>& nodes);

// An element of the event list, in field order.
nlohmann::ordered_json event_json(const FailoverEvent& event);
nlohmann::ordered_json events_json(const std::vector<FailoverEvent>& events);
// The single-value form of a pass's event: null, or the five keys in
// ascending order.
nlohmann::json serialize_event(const std::optional<FailoverEvent>& event);

// {"success","latency_ms","message"}.
nlohmann::ordered_json probe_result_json(const ProbeResult& result);

// The eleven keys in field order, "status" as "Online"/"Degraded"/"Offline".
nlohmann::ordered_json cluster_node_json(const ClusterNode& node);
nlohmann::ordered_json cluster_nodes_json(const std::vector<ClusterNode>& nodes);

}  // namespace corvanta::health

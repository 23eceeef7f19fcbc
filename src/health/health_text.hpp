// Reply texts of the node-health and hub records whose JSON forms are not
// plain records (health_json.hpp has the values), for files that must not
// pull in nlohmann-json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "health/agent_hub.hpp"
#include "health/failover_nodes.hpp"

namespace corvanta::health {

// The cluster nodes as an array, the eleven keys in field order.
std::string cluster_nodes_text(const std::vector<ClusterNode>& nodes);

// The reply to a probe pass, keys in ascending order: "failover_event" (the
// event's five keys in ascending order, or null), "message", "nodes" (each
// node's ten keys in ascending order) and "success".
std::string probe_pass_text(const std::vector<ProxyNodeStatus>& nodes, const std::optional<FailoverEvent>& event,
                            std::string_view message, bool success = true);

}  // namespace corvanta::health

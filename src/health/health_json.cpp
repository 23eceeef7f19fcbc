/*
 * Converts node-health and hub records into JSON values and finished reply texts. Plain records go
 * through base::json::to_value, which yields them in field order; sorted() then rebuilds the value
 * as nlohmann::json where ascending keys are wanted. Cluster nodes are put together key by key,
 * with their status turned into text. probe_pass_text joins the sorted pieces into one reply.
 */
#include "health/health_json.hpp"
#include "health/health_text.hpp"

#include <cmath>

#include "base/json_writer.hpp"

namespace corvanta::health {
namespace {

// Copies a value from the insertion-ordered JSON type to the key-ordered one. nlohmann::json keeps
// object keys in a std::map, so inserting them is enough to sort them; the recursion does the same
// for objects nested in arrays or other objects. Array elements keep their order.
nlohmann::json sorted(const nlohmann::ordered_json& v) {
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [key, value] : v.items()) out[key] = sorted(value);
            return out;
        }
        case nlohmann::ordered_json::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& value : v) out.push_back(sorted(value));
            return out;
        }
        case nlohmann::ordered_json::value_t::boolean: return v.get<bool>();
        case nlohmann::ordered_json::value_t::string: return v.get<std::string>();
        case nlohmann::ordered_json::value_t::number_integer: return v.get<std::int64_t>();
        // Kept apart from the signed case, as values above the int64 maximum would not survive it.
        case nlohmann::ordered_json::value_t::number_unsigned: return v.get<std::uint64_t>();
        case nlohmann::ordered_json::value_t::number_float: return v.get<double>();
        // Null ends here, as would binary or discarded values.
        default: return nullptr;
    }
}

}  // namespace

nlohmann::ordered_json node_json(const ProxyNodeStatus& node) { return base::json::to_value(node); }

nlohmann::json node_json_sorted(const ProxyNodeStatus& node) { return sorted(node_json(node)); }

nlohmann::ordered_json nodes_json(const std::vector<ProxyNodeStatus>& nodes) { return base::json::to_value(nodes); }

nlohmann::json nodes_json_sorted(const std::vector<ProxyNodeStatus>& nodes) { return sorted(nodes_json(nodes)); }

nlohmann::ordered_json event_json(const FailoverEvent& event) { return base::json::to_value(event); }

nlohmann::ordered_json events_json(const std::vector<FailoverEvent>& events) { return base::json::to_value(events); }

nlohmann::json serialize_event(const std::optional<FailoverEvent>& event) {
    return event ? sorted(event_json(*event)) : nlohmann::json(nullptr);
}

nlohmann::ordered_json probe_result_json(const ProbeResult& result) { return base::json::to_value(result); }

nlohmann::ordered_json cluster_node_json(const ClusterNode& n) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Insertion order is output order here, so moving a line changes the reply.
    out["node_id"] = n.node_id;
    out["hostname"] = n.hostname;
    out["os"] = n.os;
    out["ip"] = n.ip;
    out["is_local"] = n.is_local;
    out["status"] = to_string(n.status);
    out["latency_ms"] = base::json::to_value(n.latency_ms);
    out["active_flows"] = n.active_flows;
    out["speed_rx_human"] = n.speed_rx_human;
    out["speed_tx_human"] = n.speed_tx_human;
    out["last_seen_secs"] = n.last_seen_secs;
    return out;
}

nlohmann::ordered_json cluster_nodes_json(const std::vector<ClusterNode>& nodes) {
    // Starts as an array so that an empty list gives [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& n : nodes) out.push_back(cluster_node_json(n));
    return out;
}

std::string cluster_nodes_text(const std::vector<ClusterNode>& nodes) {
    return base::json::dump(cluster_nodes_json(nodes));
}

std::string probe_pass_text(const std::vector<ProxyNodeStatus>& nodes, const std::optional<FailoverEvent>& event,
                            std::string_view message, bool success) {
    // This type sorts its keys, so the order of the assignments has no effect on the text.
    nlohmann::json reply = nlohmann::json::object();
    reply["failover_event"] = serialize_event(event);
    reply["message"] = std::string(message);
    reply["nodes"] = nodes_json_sorted(nodes);
    reply["success"] = success;
    return base::json::dump(reply);
}

}  // namespace corvanta::health

/*
 * Compares the JSON of nodes, events, probe results and cluster nodes as dumped text, so key order
 * and number format count as much as the values. Nodes and events each have two layouts, one in
 * field order and one with keys sorted by name. A latency that is absent or not a number becomes
 * null in either.
 */
#include "health/health_json.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json_writer.hpp"

namespace corvanta::health {
namespace {

using base::json::dump;

ProxyNodeStatus sample_node() {
    // A whole-number latency is used on purpose: it has to appear as 100.0, not 100.
    return {"hk", "192.0.2.1", 1080, "SOCKS5", 100.0, "online", true, false, "12:00:01", 0};
}

TEST(HealthJson, NodeInFieldOrderAndSorted) {
    EXPECT_EQ(dump(node_json(sample_node())),
              R"({"tag":"hk","server":"192.0.2.1","port":1080,"protocol":"SOCKS5","latency_ms":100.0,"status":"online",)"
              R"("active":true,"is_backup":false,"last_checked":"12:00:01","fail_count":0})");
    auto untested = sample_node();
    untested.latency_ms.reset();
    EXPECT_EQ(dump(node_json_sorted(untested)),
              R"({"active":true,"fail_count":0,"is_backup":false,"last_checked":"12:00:01","latency_ms":null,)"
              R"("port":1080,"protocol":"SOCKS5","server":"192.0.2.1","status":"online","tag":"hk"})");
    EXPECT_EQ(dump(nodes_json({})), "[]");
}

TEST(HealthJson, EventsAsListAndAsSingleValue) {
    const FailoverEvent e{"08:00:00", "a", "b", kFailoverReason, 12.3};
    EXPECT_EQ(dump(events_json({e})),
              R"([{"timestamp":"08:00:00","from_tag":"a","to_tag":"b","reason":"主力出站节点失联/超时，自动切换至高可用备用节点","latency_ms":12.3}])");
    EXPECT_EQ(dump(serialize_event(e)),
              R"({"from_tag":"a","latency_ms":12.3,"reason":"主力出站节点失联/超时，自动切换至高可用备用节点","timestamp":"08:00:00","to_tag":"b"})");
    // No event is written as a plain null, not as an empty object.
    EXPECT_EQ(dump(serialize_event(std::nullopt)), "null");
    FailoverEvent odd = e;
    // JSON has no NaN, so each of the two event layouts must replace it with null.
    odd.latency_ms = NAN;
    EXPECT_NE(dump(event_json(odd)).find(R"("latency_ms":null)"), std::string::npos);
    EXPECT_NE(dump(serialize_event(odd)).find(R"("latency_ms":null)"), std::string::npos);
}

TEST(HealthJson, ProbeResultAndClusterNode) {
    // The expected text contains `)"` after "Timeout", which would end an ordinary raw string
    // early; hence the `j` delimiter.
    EXPECT_EQ(dump(probe_result_json({false, 0.0, "连接超时 (Timeout)"})),
              R"j({"success":false,"latency_ms":0.0,"message":"连接超时 (Timeout)"})j");
    // The enum value is written as its capitalised name, unlike the lower-case status text of a
    // proxy node.
    const ClusterNode n{"agent-1", "box", "Windows", "10.0.0.5:1080", false, NodeStatus::Degraded, 1.5, 3, "1 KB", "2 KB", 31};
    EXPECT_EQ(dump(cluster_nodes_json({n})),
              R"([{"node_id":"agent-1","hostname":"box","os":"Windows","ip":"10.0.0.5:1080","is_local":false,)"
              R"("status":"Degraded","latency_ms":1.5,"active_flows":3,"speed_rx_human":"1 KB","speed_tx_human":"2 KB",)"
              R"("last_seen_secs":31}])");
}

}  // namespace
}  // namespace corvanta::health

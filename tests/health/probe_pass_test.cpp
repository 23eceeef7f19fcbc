/*
 * Exercises the step that merges a finished round of probes into the live node list and decides
 * whether to switch the primary. It receives the current list, the list as it was when probing
 * began, results parallel to that older list, a clock text and the settings; it changes the
 * current list in place and returns an event if it switched. The later tests make the two lists
 * differ, as happens when nodes are added, removed or edited while probes are running.
 */
#include "health/probe_pass.hpp"

#include <gtest/gtest.h>

namespace corvanta::health {
namespace {

const ProbeResult kDown{false, 0.0, "连接被拒绝: Connection refused"};
ProbeResult up(double ms) { return {true, ms, "SOCKS5 握手成功"}; }

ProxyNodeStatus node(std::string tag, bool active, std::uint16_t port = 1080) {
    ProxyNodeStatus n;
    n.tag = std::move(tag);
    n.server = "192.0.2.1";
    n.port = port;
    n.protocol = "SOCKS5";
    n.active = active;
    // Keeps the two flags opposite, the normal state that a switch has to preserve. All nodes
    // share one server, so by default the tag alone tells them apart.
    n.is_backup = !active;
    n.last_checked = "待测速";
    return n;
}

std::vector<ProxyNodeStatus> four_nodes() {
    return {node("primary", true), node("slow", false), node("fast", false), node("dead", false)};
}

// Entry i belongs to node i of `four_nodes`. The fastest usable backup is index 2 and the first
// usable one index 1, so the two strategies give different answers.
const std::vector<ProbeResult> kPrimaryDown{kDown, up(80.2), up(35.0), kDown};

FailoverSettings with(bool enabled, std::string strategy) {
    FailoverSettings s;
    s.enabled = enabled;
    s.strategy = std::move(strategy);
    return s;
}

TEST(ProbePass, LowestLatencySwitchesToTheFastestBackup) {
    auto nodes = four_nodes();
    // The second argument is an equal copy of the list, meaning nothing changed while the probes
    // ran.
    const auto event = apply_probe_pass(nodes, four_nodes(), kPrimaryDown, "12:34:56", with(true, "lowest_latency"));
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (FailoverEvent{"12:34:56", "primary", "fast",
                                     "主力出站节点失联/超时，自动切换至高可用备用节点", 35.0}));
    EXPECT_FALSE(nodes[0].active);
    EXPECT_TRUE(nodes[0].is_backup);
    // Losing the primary role does not hide the failure: the old primary turns into a backup that
    // is still marked offline.
    EXPECT_EQ(nodes[0].status, "offline");
    EXPECT_EQ(nodes[0].fail_count, 1u);
    EXPECT_TRUE(nodes[2].active);
    EXPECT_FALSE(nodes[2].is_backup);
    for (const auto& n : nodes) EXPECT_EQ(n.last_checked, "12:34:56");
    EXPECT_EQ(nodes[1].latency_ms, 80.2);
    EXPECT_FALSE(nodes[3].latency_ms);
}

TEST(ProbePass, OtherStrategiesTakeTheFirstUsableBackup) {
    // The strategy name is matched exactly, including case. An empty or unknown name is no error;
    // it falls back to list order and takes "slow" at 80.2 although "fast" has 35.0.
    for (const char* strategy : {"priority_order", "", "Lowest_Latency"}) {
        auto nodes = four_nodes();
        const auto event = apply_probe_pass(nodes, four_nodes(), kPrimaryDown, "t", with(true, strategy));
        ASSERT_TRUE(event) << strategy;
        EXPECT_EQ(event->to_tag, "slow");
        EXPECT_EQ(event->latency_ms, 80.2);
    }
}

TEST(ProbePass, CasesWithoutSwitch) {
    struct Case {
        const char* name;
        std::vector<ProbeResult> results;
        FailoverSettings settings;
    };
    // Only an offline primary triggers a switch. At 900 ms it is degraded and stays, even with
    // three backups at 10 ms.
    const Case cases[] = {
        {"failover disabled", kPrimaryDown, with(false, "lowest_latency")},
        {"primary online", {up(10), kDown, kDown, kDown}, with(true, "lowest_latency")},
        {"primary degraded", {up(900), up(10), up(10), up(10)}, with(true, "lowest_latency")},
        {"every backup offline", {kDown, kDown, kDown, kDown}, with(true, "priority_order")},
    };
    for (const auto& c : cases) {
        auto nodes = four_nodes();
        EXPECT_FALSE(apply_probe_pass(nodes, four_nodes(), c.results, "t", c.settings)) << c.name;
        EXPECT_TRUE(nodes[0].active) << c.name;
        EXPECT_EQ(nodes[0].last_checked, "t") << c.name;  // the pass still records every node
    }
}

TEST(ProbePass, OnlyTheFirstActiveNodeIsExamined) {
    auto nodes = four_nodes();
    for (auto& n : nodes) n.active = n.is_backup = false;  // set_active with an unknown tag
    EXPECT_FALSE(apply_probe_pass(nodes, nodes, kPrimaryDown, "t", FailoverSettings{}));

    nodes = four_nodes();
    nodes[1].active = true;  // two active nodes; the first one is online
    // The search for the primary ends at index 0, which is online. The failed second active node
    // therefore causes no switch, though a backup at 5 ms is available.
    EXPECT_FALSE(apply_probe_pass(nodes, nodes, {up(10), kDown, up(5), kDown}, "t", FailoverSettings{}));
}

TEST(ProbePass, NodeAddedDuringThePassIsKeptUntested) {
    const auto probed = four_nodes();
    auto current = probed;
    auto added = node("added", false, 2080);
    added.last_checked = "未测速";
    current.push_back(added);

    // Five current nodes meet four results here, so results cannot be assumed to cover the current
    // list. Failover is off to test the merge alone.
    apply_probe_pass(current, probed, kPrimaryDown, "t", with(false, "lowest_latency"));
    ASSERT_EQ(current.size(), 5u);
    EXPECT_EQ(current[4], added);
}

TEST(ProbePass, NodeRemovedDuringThePassStaysRemoved) {
    const auto probed = four_nodes();
    auto current = probed;
    // Moves "dead" from index 3 to 2. Matching results by position would hand it the 35.0 of the
    // deleted node and make it the new primary.
    current.erase(current.begin() + 2);  // "fast" deleted meanwhile

    const auto event = apply_probe_pass(current, probed, kPrimaryDown, "t", with(true, "lowest_latency"));
    ASSERT_EQ(current.size(), 3u);
    for (const auto& n : current) EXPECT_NE(n.tag, "fast");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->to_tag, "slow");  // the fastest node that still exists
}

TEST(ProbePass, NodeEditedDuringThePassKeepsItsEditAndIgnoresTheStaleResult) {
    const auto probed = four_nodes();
    auto current = probed;
    // The tag still matches, but the 80.2 was measured against the old server. A result counts
    // only for the endpoint it was taken from, while the other nodes are updated as usual.
    current[1].server = "198.51.100.9";  // "slow" moved to another server meanwhile

    apply_probe_pass(current, probed, kPrimaryDown, "t", with(false, "lowest_latency"));
    EXPECT_EQ(current[1].server, "198.51.100.9");
    EXPECT_EQ(current[1].last_checked, "待测速");  // its new endpoint has not been probed
    EXPECT_FALSE(current[1].latency_ms);
    EXPECT_EQ(current[2].latency_ms, 35.0);
}

TEST(ProbePass, PrimaryChosenDuringThePassIsRespected) {
    const auto probed = four_nodes();
    auto current = probed;
    for (auto& n : current) {
        // The flags of the current list decide who is primary, not those of the probed one. "slow"
        // answered at 80.2, so the user's choice stands despite the failure of the old primary.
        n.active = n.tag == "slow";
        n.is_backup = !n.active;
    }
    // The old primary failed, but it is no longer the primary: no switch.
    EXPECT_FALSE(apply_probe_pass(current, probed, kPrimaryDown, "t", FailoverSettings{}));
    EXPECT_TRUE(current[1].active);
    EXPECT_FALSE(current[0].active);
}

TEST(ProbePass, NodesOfTheSameTagAreMatchedInOrder) {
    // Looking up by tag alone would give both nodes the first result. Paired in order, the first
    // goes offline and the second gets 42.0.
    std::vector<ProxyNodeStatus> probed{node("dup", true, 1), node("dup", false, 2)};
    auto current = probed;
    apply_probe_pass(current, probed, {kDown, up(42.0)}, "t", with(false, "lowest_latency"));
    EXPECT_EQ(current[0].status, "offline");
    EXPECT_EQ(current[1].latency_ms, 42.0);
}

}  // namespace
}  // namespace corvanta::health

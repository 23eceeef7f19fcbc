/*
 * Checks how a node list is built from a configuration, how one probe result changes a node's
 * record, and how a backup is picked from such records. Each test builds its own input and calls
 * the functions directly, so no state passes between tests and their order does not matter. The
 * choosers take the primary's index and answer with an index into the same list.
 */
#include "health/failover_nodes.hpp"

#include <gtest/gtest.h>

#include "support/outbound_configs.hpp"

namespace corvanta::health {
namespace {

using namespace std::chrono_literals;

using testing::proxy_outbound;

// Direct and block outbounds yield no node. Callers still get one entry, already active and online
// though its latency is empty because nothing has been measured.
TEST(BuildFailoverNodes, WithoutProxyOutboundsTheLocalFallbackNode) {
    proto::CorvantaConfig config;
    config.outbounds = {{"direct", proto::OutboundProtocol::direct()}, {"block", proto::OutboundProtocol::block()}};
    const auto nodes = build_failover_nodes(config);
    ASSERT_EQ(nodes.size(), 1u);
    const ProxyNodeStatus want{"local-socks", "127.0.0.1", 10808, "SOCKS5", std::nullopt, "online",
                               true,          false,       "待测速", 0};
    EXPECT_EQ(nodes[0], want);
}

TEST(BuildFailoverNodes, ProxyOutboundsInOrderFirstActive) {
    using K = proto::OutboundProtocol::Kind;
    proto::CorvantaConfig config;
    // "direct" comes first here but produces no node, so "first active" refers to position in the
    // resulting list, not in the outbounds. The repeated "hk" must survive as two entries, told
    // apart by server and port.
    config.outbounds = {{"direct", proto::OutboundProtocol::direct()},
                        proxy_outbound("hk", K::Socks5, "hk.example", 1080),
                        proxy_outbound("web", K::Http, "192.0.2.7", 3128),
                        proxy_outbound("hk", K::Socks5, "hk2.example", 1081)};
    const auto nodes = build_failover_nodes(config);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].tag, "hk");
    EXPECT_EQ(nodes[1].protocol, "HTTP");
    EXPECT_EQ(nodes[1].server, "192.0.2.7");
    EXPECT_EQ(nodes[1].port, 3128);
    EXPECT_EQ(nodes[2].tag, "hk");  // same tag, two nodes
    EXPECT_EQ(nodes[2].protocol, "SOCKS5");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].active, i == 0);
        EXPECT_EQ(nodes[i].is_backup, i != 0);
        EXPECT_EQ(nodes[i].status, "online");
        EXPECT_EQ(nodes[i].last_checked, "待测速");
        EXPECT_FALSE(nodes[i].latency_ms);
        EXPECT_EQ(nodes[i].fail_count, 0u);
    }
}

TEST(FormatClockUtc8, TimeOfDayEightHoursAheadOfUtc) {
    using std::chrono::system_clock;
    struct Case {
        std::int64_t secs;
        const char* want;
    };
    // The offset is a plain 8 hours and the day is dropped: 57599 s is 15:59:59 UTC, hence
    // 23:59:59, and one second later the clock wraps to midnight. Without the clamp, -5 would give
    // 07:59:55.
    const Case cases[] = {
        {0, "08:00:00"},
        {16 * 3600 - 1, "23:59:59"},
        {16 * 3600, "00:00:00"},
        {1781234567, "11:22:47"},  // 2026-06-12 03:22:47 UTC
        {-5, "08:00:00"},          // before the epoch counts as the epoch
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_clock_utc8(system_clock::time_point(std::chrono::seconds(c.secs))), c.want) << c.secs;
    }
}

TEST(RecordProbe, StatusLatencyAndFailCount) {
    // One record is carried through all five probes, so the order of calls matters: failures count
    // 1, then 2, and the next success sets the count back to 0.
    ProxyNodeStatus n;
    record_probe(n, {false, 0, "x"}, "10:00:00");
    EXPECT_EQ(n.status, "offline");
    EXPECT_EQ(n.fail_count, 1u);
    record_probe(n, {false, 0, "x"}, "10:00:30");
    EXPECT_EQ(n.fail_count, 2u);
    EXPECT_EQ(n.last_checked, "10:00:30");

    record_probe(n, {true, 500.0, "x"}, "10:01:00");
    EXPECT_EQ(n.status, "online");  // exactly 500 is still online
    EXPECT_EQ(n.latency_ms, 500.0);
    EXPECT_EQ(n.fail_count, 0u);

    record_probe(n, {true, 500.1, "x"}, "10:01:30");
    EXPECT_EQ(n.status, "degraded");

    // The previous probe left 500.1 behind. A failure has to clear it, or an offline node would go
    // on showing an old measurement.
    record_probe(n, {false, 0, "x"}, "10:02:00");
    EXPECT_FALSE(n.latency_ms);
}

std::vector<ProxyNodeStatus> backups(std::initializer_list<std::pair<const char*, std::optional<double>>> rows) {
    std::vector<ProxyNodeStatus> nodes;
    for (const auto& [status, latency] : rows) {
        ProxyNodeStatus n;
        // The size is read before the push, so row 0 becomes "n0", row 1 "n1", and each tag
        // matches its index.
        n.tag = "n" + std::to_string(nodes.size());
        n.status = status;
        n.latency_ms = latency;
        nodes.push_back(n);
    }
    return nodes;
}

TEST(ChooseBackup, FastestAndFirstSkipPrimaryAndOfflineNodes) {
    // primary offline, 80.2 online, 35.0 online, one offline
    auto nodes = backups({{"offline", std::nullopt}, {"online", 80.2}, {"online", 35.0}, {"offline", std::nullopt}});
    EXPECT_EQ(pick_fastest_backup(nodes, 0), 2u);
    EXPECT_EQ(first_backup_candidate(nodes, 0), 1u);

    // the primary itself never counts, however fast
    nodes = backups({{"online", 1.0}, {"degraded", 900.0}});
    // A degraded node is still a usable backup; 900.0 wins because the only faster node is the
    // primary.
    EXPECT_EQ(pick_fastest_backup(nodes, 0), 1u);

    // equal latencies: the first in list order
    nodes = backups({{"offline", std::nullopt}, {"online", 20.0}, {"online", 20.0}});
    EXPECT_EQ(pick_fastest_backup(nodes, 0), 1u);

    // a node without latency takes part in list order only
    nodes = backups({{"offline", std::nullopt}, {"online", std::nullopt}, {"online", 90.0}});
    EXPECT_EQ(pick_fastest_backup(nodes, 0), 2u);
    EXPECT_EQ(first_backup_candidate(nodes, 0), 1u);

    nodes = backups({{"offline", std::nullopt}, {"offline", std::nullopt}});
    EXPECT_FALSE(pick_fastest_backup(nodes, 0));
    EXPECT_FALSE(first_backup_candidate(nodes, 0));

    // an eligibility mask narrows the choice
    nodes = backups({{"offline", std::nullopt}, {"online", 10.0}, {"online", 50.0}});
    // The mask runs parallel to the node list. Its false at index 1 rules out the 10.0 node, so
    // both choosers move on to index 2.
    const std::vector<bool> mask{true, false, true};
    EXPECT_EQ(pick_fastest_backup(nodes, 0, &mask), 2u);
    EXPECT_EQ(first_backup_candidate(nodes, 0, &mask), 2u);
}

}  // namespace
}  // namespace corvanta::health

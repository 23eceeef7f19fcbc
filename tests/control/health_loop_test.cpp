// The node-health loop's first pass against real peers: a primary nobody
// listens for and a live microsocks backup.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "base/snapshot_slot.hpp"
#include "engine/runtime.hpp"
#include "health/failover_manager.hpp"
#include "proto/config_file.hpp"
#include "proxy/dispatcher.hpp"
#include "router/rule_engine.hpp"
#include "server_fixture.hpp"
#include "support/loopback.hpp"
#include "support/loopback_peers.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

using namespace std::chrono_literals;

// Runs the server on a folder whose configuration has two Socks5 nodes and a direct outbound, then
// polls the live state until the health loop's first pass shows in it. The files are written
// before the server starts, so that pass already works from them. One test expects the dead first
// node to be swapped with the live second one in the engine, the dispatcher and the file. The
// other expects no change, with both nodes alive.
std::string two_node_config(std::uint16_t primary_port, std::uint16_t backup_port) {
    return fmt::format(
        "tun: {{}}\ndns: {{}}\noutbounds:\n"
        "  - tag: primary\n    protocol:\n      type: Socks5\n      server: 127.0.0.1\n      port: {}\n"
        "  - tag: backup\n    protocol:\n      type: Socks5\n      server: 127.0.0.1\n      port: {}\n"
        "  - tag: direct\n    protocol:\n      type: Direct\n"
        "rules: []\n",
        primary_port, backup_port);
}

// No loopback peer comes near the connect limit, even under the sanitizers
// on a busy machine; a missing reply costs only the short reply limit.
ApiServer::Options fast_probes() {
    ApiServer::Options o;
    o.probe_limits.connect = 5000ms;
    o.probe_limits.socks_reply = 500ms;
    return o;
}

std::vector<health::ProxyNodeStatus> nodes_of(ApiServer& server) {
    return testing::run_coroutine(server.state()->failover->nodes());
}

// The parameter is the auto_ping value written to the settings file.
class HealthLoopFirstPass : public ::testing::TestWithParam<bool> {};

// The first pass runs whatever auto_ping says.
TEST_P(HealthLoopFirstPass, PromotesTheLiveBackupWhenThePrimaryIsDead) {
    testing::Microsocks backup;
    ASSERT_TRUE(backup.ready());
    testing::TempFolder dir;
    dir.write("config.yaml", two_node_config(testing::closed_loopback_port(), backup.port()));
    // Doubled braces are fmt's escape for literal ones; the bool is formatted as true or false,
    // which is valid JSON.
    dir.write("failover_settings.json",
              fmt::format("{{\"enabled\":true,\"auto_ping\":{},\"check_interval_secs\":15,"
                          "\"strategy\":\"lowest_latency\",\"timeout_ms\":2000}}",
                          GetParam()));
    testing::RunningServer server(dir.path(), fast_probes());
    // Shows that the file was read; otherwise both parameters could be testing the same default.
    ASSERT_EQ(testing::run_coroutine(server.server().state()->failover->settings()).auto_ping, GetParam());

    // The switch puts the rules in place before the dispatcher: wait for both.
    auto switched = [&] {
        return server.server().rule_engine()->load()->default_outbound() == "backup" &&
               server.server().state()->runtime->dispatcher()->load()->default_tag() == "backup";
    };
    // At most 400 x 50 ms, 20 seconds, well above the 5 s connect limit.
    for (int i = 0; i < 400 && !switched(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.server().rule_engine()->load()->default_outbound(), "backup");

    auto saved = proto::load_config_file(dir.path() / "config.yaml");
    ASSERT_TRUE(saved) << saved.error().report();
    ASSERT_EQ(saved->outbounds.size(), 3u);
    EXPECT_EQ(saved->outbounds[0].tag, "backup");
    EXPECT_EQ(saved->outbounds[1].tag, "primary");
    EXPECT_EQ(server.server().state()->runtime->dispatcher()->load()->default_tag(), "backup");

    auto nodes = nodes_of(server.server());
    // The direct outbound is no node, so three outbounds give two nodes. Their order here is still
    // primary first, although the file now has backup first.
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].status, "offline");
    EXPECT_FALSE(nodes[0].active);
    EXPECT_TRUE(nodes[1].active);
}

// Bool() yields false and true, and the lambda names the two runs Off and On.
INSTANTIATE_TEST_SUITE_P(AutoPing, HealthLoopFirstPass, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "On" : "Off"); });

TEST(HealthLoop, PassWithoutSwitchLeavesTheConfigurationFileAlone) {
    testing::Microsocks primary;
    testing::Microsocks backup;
    ASSERT_TRUE(primary.ready() && backup.ready());
    testing::TempFolder dir;
    const std::string text = two_node_config(primary.port(), backup.port());
    dir.write("config.yaml", text);
    testing::RunningServer server(dir.path(), fast_probes());

    // The placeholder text stands in last_checked until the first probe of the node is recorded.
    auto tested = [&] {
        auto nodes = nodes_of(server.server());
        return !nodes.empty() && nodes[0].last_checked != "待测速";
    };
    for (int i = 0; i < 400 && !tested(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(tested());
    // Compared as text, so a rewrite with the same meaning but another layout fails too.
    EXPECT_EQ(dir.read("config.yaml"), text);
    EXPECT_EQ(server.server().rule_engine()->load()->default_outbound(), "primary");
}

}  // namespace
}  // namespace corvanta::control

/*
 * Runs the failover manager against real loopback peers: one that answers, one that stays silent
 * and ports nobody listens on. A pass probes the nodes, stores the results and, if the primary is
 * dead and failover is on, makes a live backup the primary and records an event. The tests then
 * compare what the pass returned with the stored nodes and events. Others edit the list during a
 * pass, run two passes at once, or check list edits, reloads and saved settings. Copies of a
 * manager share one state, which is why the coroutines here can take it by value.
 */
#include "health/failover_manager.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "support/loopback.hpp"
#include "support/loopback_peers.hpp"
#include "support/outbound_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::health {
namespace {

using namespace std::chrono_literals;
using testing::run_coroutine;
namespace fs = std::filesystem;

using testing::socks;

class ManagerFixture : public ::testing::Test {
protected:
    // Each test has its own folder, so the manager finds no settings file unless the test saved
    // one there before calling this.
    FailoverManager make(const proto::CorvantaConfig& config) {
        FailoverManager::Options o;
        o.settings_file = dir_ / "failover_settings.json";
        // A silent peer is a slow success; the answering ones never come
        // near either limit, even under the sanitizers on a busy machine.
        o.probe_limits = ProbeLimits{5000ms, 1500ms};
        return FailoverManager(config, o);
    }
    // `dir_` is initialised from `folder_`, and members are initialised in the order they are
    // declared, so these two must not change places.
    testing::TempFolder folder_;
    const fs::path dir_ = folder_.path();
};

TEST_F(ManagerFixture, DeadPrimarySwitchesToTheFastestLiveBackup) {
    // The two bytes are the SOCKS5 reply to a greeting: version 5, no authentication needed.
    testing::GreetingPeer live({0x05, 0x00});
    testing::SilentListener slow;  // answers nothing: a success after the reply limit
    proto::CorvantaConfig config;
    // Four outbounds give three nodes: "direct" has no server to probe and is left out, so index 0
    // is "primary". "slow" stands before "live", so taking the first backup that works would pick
    // the wrong one.
    config.outbounds = {{"direct", proto::OutboundProtocol::direct()}, socks("primary", testing::closed_loopback_port()),
                        socks("slow", slow.port()), socks("live", live.port())};
    auto manager = make(config);

    const auto pass = run_coroutine(manager.test_all_nodes());
    ASSERT_TRUE(pass.event);
    const auto& nodes = pass.nodes;
    ASSERT_EQ(nodes.size(), 3u);
    // One time stamp of 8 characters serves the whole pass, which the loop below checks for each
    // node. It is read from the result because the real clock cannot be foretold.
    const std::string clock = nodes[0].last_checked;
    EXPECT_EQ(clock.size(), 8u);
    // The latency in the event is that of the node switched to, not of the one that failed.
    EXPECT_EQ(*pass.event, (FailoverEvent{clock, "primary", "live",
                                          "主力出站节点失联/超时，自动切换至高可用备用节点", *nodes[2].latency_ms}));

    EXPECT_EQ(nodes[0].status, "offline");
    EXPECT_EQ(nodes[0].fail_count, 1u);
    EXPECT_FALSE(nodes[0].active);
    EXPECT_TRUE(nodes[0].is_backup);
    EXPECT_EQ(nodes[1].status, "degraded");  // above 500 ms
    EXPECT_GE(*nodes[1].latency_ms, 1500.0);  // the whole reply limit
    EXPECT_TRUE(nodes[2].active);
    EXPECT_FALSE(nodes[2].is_backup);
    for (const auto& n : nodes) EXPECT_EQ(n.last_checked, clock);

    EXPECT_EQ(run_coroutine(manager.nodes()), nodes);
    EXPECT_EQ(run_coroutine(manager.events()), std::vector<FailoverEvent>{*pass.event});

    // The next pass finds the new primary online: no second switch, and the
    // old primary stays a backup.
    const auto again = run_coroutine(manager.test_all_nodes());
    EXPECT_FALSE(again.event);
    // Failures are counted for backups too: the old primary keeps being probed and goes from 1 to
    // 2.
    EXPECT_EQ(again.nodes[0].fail_count, 2u);
    EXPECT_TRUE(again.nodes[2].active);
    EXPECT_EQ(run_coroutine(manager.events()).size(), 1u);
}

TEST_F(ManagerFixture, DisabledFailoverOnlyRecordsResults) {
    proto::CorvantaConfig config;
    testing::GreetingPeer live({0x05, 0x00});
    config.outbounds = {socks("primary", testing::closed_loopback_port()), socks("live", live.port())};
    auto manager = make(config);
    // The leading false turns switching off. It has to be set before the pass, which would
    // otherwise move to "live".
    EXPECT_TRUE(run_coroutine(manager.update_settings(FailoverSettings{false, true, 15, "lowest_latency", 2000})));

    const auto pass = run_coroutine(manager.test_all_nodes());
    EXPECT_FALSE(pass.event);
    EXPECT_TRUE(pass.nodes[0].active);
    EXPECT_EQ(pass.nodes[0].status, "offline");
    EXPECT_TRUE(run_coroutine(manager.events()).empty());
}

// Runs a pass and, while its probes wait on a silent node, edits the list.
asio::awaitable<ProbePassOutcome> pass_with_edits(FailoverManager manager, std::function<asio::awaitable<void>(FailoverManager&)> edit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // With `use_awaitable` nothing starts here. The pass begins when `&&` awaits it, together with
    // the edits.
    auto pass = asio::co_spawn(ex, manager.test_all_nodes(), asio::use_awaitable);
    // The coroutine uses the lambda's captures by reference, so the lambda must outlive it. It
    // does, as a local of the frame that awaits both.
    auto during = [&]() -> asio::awaitable<void> {
        // 100 ms is enough for the probes to start and far below the 1500 ms reply limit, so a
        // silent node still holds the pass open when the edits run.
        asio::steady_timer t(ex, 100ms);
        co_await t.async_wait(asio::use_awaitable);
        co_await edit(manager);
    };
    // With one side void, `&&` yields the other side's value itself.
    co_return co_await (std::move(pass) && during());
}

TEST_F(ManagerFixture, EditsDuringAPassAreNeitherLostNorUndone) {
    testing::SilentListener silent;
    proto::CorvantaConfig config;
    // "a" and "b" are silent and keep the pass waiting. "c" is refused almost at once, so its
    // failure is known before the edit gives it a new address.
    config.outbounds = {socks("a", silent.port()), socks("b", silent.port()), socks("c", testing::closed_loopback_port())};
    auto manager = make(config);

    const auto outcome = run_coroutine(pass_with_edits(manager, [](FailoverManager& m) -> asio::awaitable<void> {
        co_await m.upsert_node("new", "192.0.2.50", 1080, "SOCKS5");
        // The probe of "b" is still running. Its result must find no node to go to, and must not
        // bring "b" back.
        co_await m.remove_node("b");
        co_await m.upsert_node("c", "198.51.100.7", 8080, "HTTP");
    }));

    ASSERT_EQ(outcome.nodes.size(), 3u);
    EXPECT_EQ(outcome.nodes[0].tag, "a");
    EXPECT_EQ(outcome.nodes[0].status, "degraded");  // probed
    EXPECT_EQ(outcome.nodes[1].tag, "c");
    EXPECT_EQ(outcome.nodes[1].server, "198.51.100.7");  // the edit stays
    // The failure was measured at the old address, so it says nothing about the new one.
    EXPECT_EQ(outcome.nodes[1].status, "online");         // the stale failure was not applied
    EXPECT_EQ(outcome.nodes[2].tag, "new");
    EXPECT_EQ(outcome.nodes[2].last_checked, "未测速");
    EXPECT_EQ(run_coroutine(manager.nodes()), outcome.nodes);
}

TEST_F(ManagerFixture, ConcurrentPassesRunOneAfterTheOther) {
    testing::GreetingPeer live({0x05, 0x00});
    testing::SilentListener silent;
    proto::CorvantaConfig config;
    // The dead primary gives each pass a reason to switch, and the silent node makes each last
    // about 1.5 s, so the two calls surely overlap.
    config.outbounds = {socks("primary", testing::closed_loopback_port()), socks("live", live.port()),
                        socks("silent", silent.port())};
    auto manager = make(config);

    // The manager is a parameter and not a capture, so it lives in the coroutine's own frame for
    // as long as the passes need it.
    auto both = [](FailoverManager m) -> asio::awaitable<std::pair<ProbePassOutcome, ProbePassOutcome>> {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        auto [a, b] = co_await (asio::co_spawn(ex, m.test_all_nodes(), asio::use_awaitable) &&
                                asio::co_spawn(ex, m.test_all_nodes(), asio::use_awaitable));
        co_return std::pair{a, b};
    };
    // Two threads let the passes truly run side by side. If both started from the same list, both
    // would find "primary" dead and active and switch twice.
    const auto [a, b] = run_coroutine(both(manager), {.threads = 2});
    // One switch in all: the later pass starts from the earlier one's result.
    EXPECT_EQ(a.event.has_value() + b.event.has_value(), 1);
    EXPECT_EQ(run_coroutine(manager.events()).size(), 1u);
    // Neither pass overwrote the other's count: the dead node failed once in each.
    EXPECT_EQ(run_coroutine(manager.nodes())[0].fail_count, 2u);
}

TEST_F(ManagerFixture, NodeListOperations) {
    proto::CorvantaConfig config;
    config.outbounds = {socks("a", 1), socks("b", 2), socks("c", 3)};
    auto m = make(config);
    // Writes the list as one string: "*" marks the active node and "!" one that is not a backup.
    // "a*!bc" means that a is primary with b and c behind it, so a primary shows both signs.
    const auto flags = [&] {
        std::string s;
        for (const auto& n : run_coroutine(m.nodes())) s += n.tag + (n.active ? "*" : "") + (n.is_backup ? "" : "!");
        return s;
    };
    EXPECT_EQ(flags(), "a*!bc");

    EXPECT_TRUE(run_coroutine(m.set_active("b")));
    EXPECT_EQ(flags(), "ab*!c");
    // The call returns false but is not without effect: the old primary has already lost its
    // place.
    EXPECT_FALSE(run_coroutine(m.set_active("B")));  // exact match only: now nobody is primary
    EXPECT_EQ(flags(), "abc");

    run_coroutine(m.set_active("c"));
    EXPECT_TRUE(run_coroutine(m.remove_node("a")));  // a backup: flags stay
    EXPECT_EQ(flags(), "bc*!");
    EXPECT_TRUE(run_coroutine(m.remove_node("c")));  // the primary: the first node takes over
    EXPECT_EQ(flags(), "b*!");
    EXPECT_FALSE(run_coroutine(m.remove_node("zz")));

    // An upsert of a known tag keeps its position and its primary role, but resets the
    // measurement, as the address may be another. The text then differs from that of a node newly
    // added.
    run_coroutine(m.upsert_node("b", "192.0.2.9", 9, "http"));
    auto nodes = run_coroutine(m.nodes());
    EXPECT_EQ(nodes[0].server, "192.0.2.9");
    EXPECT_EQ(nodes[0].protocol, "http");
    EXPECT_TRUE(nodes[0].active);
    EXPECT_EQ(nodes[0].last_checked, "待测速");

    run_coroutine(m.remove_node("b"));
    // The first node of an empty list becomes primary by itself; the next one joins as a backup.
    run_coroutine(m.upsert_node("x", "192.0.2.10", 10, "SOCKS5"));  // onto an empty list
    EXPECT_EQ(flags(), "x*!");
    run_coroutine(m.upsert_node("y", "192.0.2.11", 11, "SOCKS5"));
    EXPECT_EQ(flags(), "x*!y");
    EXPECT_EQ(run_coroutine(m.nodes())[1].last_checked, "未测速");
}

TEST_F(ManagerFixture, ReloadCarriesMeasurementsOfUnchangedNodes) {
    proto::CorvantaConfig config;
    config.outbounds = {socks("keep", testing::closed_loopback_port()), socks("moved", testing::closed_loopback_port())};
    auto m = make(config);
    // With failover off the pass leaves measurements only, so the flags checked after the reload
    // cannot stem from a switch.
    EXPECT_TRUE(run_coroutine(m.update_settings(FailoverSettings{false, true, 15, "lowest_latency", 2000})));
    run_coroutine(m.test_all_nodes());

    proto::CorvantaConfig next;
    // "keep" has the same address but is no longer first, and "moved" has the same tag but another
    // port. Both must match for a measurement to be carried over.
    next.outbounds = {socks("fresh", 7), config.outbounds[0], socks("moved", 9)};
    run_coroutine(m.reload_nodes(next));
    const auto nodes = run_coroutine(m.nodes());
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_TRUE(nodes[0].active);  // flags come from the new configuration
    EXPECT_EQ(nodes[0].status, "online");
    EXPECT_EQ(nodes[1].status, "offline");
    EXPECT_EQ(nodes[1].fail_count, 1u);
    EXPECT_FALSE(nodes[1].active);
    EXPECT_EQ(nodes[2].status, "online");  // its port changed: starts afresh
    EXPECT_EQ(nodes[2].last_checked, "待测速");
}

TEST_F(ManagerFixture, SettingsComeFromTheFileAndUpdatesAreSavedFirst) {
    // Has to come before `make`, since the manager takes its settings from the file when it is
    // created.
    ASSERT_TRUE(save_failover_settings(FailoverSettings{true, false, 60, "priority_order", 3000},
                                       dir_ / "failover_settings.json"));
    auto m = make({});
    EXPECT_EQ(run_coroutine(m.settings()), (FailoverSettings{true, false, 60, "priority_order", 3000}));

    const FailoverSettings next{false, true, 5, "lowest_latency", 100};
    EXPECT_TRUE(run_coroutine(m.update_settings(next)));
    EXPECT_EQ(run_coroutine(m.settings()), next);
    EXPECT_EQ(load_failover_settings(dir_ / "failover_settings.json"), next);

    // A copy shares the state.
    FailoverManager copy = m;
    EXPECT_TRUE(run_coroutine(copy.update_settings(FailoverSettings{})));
    EXPECT_EQ(run_coroutine(m.settings()), FailoverSettings{});
}

TEST_F(ManagerFixture, UnwritableSettingsFileStillChangesTheSettingsInMemory) {
    FailoverManager::Options o;
    // The parent folder does not exist, so the file cannot be written. `make` would always use a
    // folder that does.
    o.settings_file = dir_ / "missing-folder" / "failover_settings.json";
    FailoverManager m({}, o);
    const FailoverSettings next{false, false, 1, "x", 1};
    // False means that the settings were not saved, not that they were rejected: they are in force
    // until the manager is gone.
    EXPECT_FALSE(run_coroutine(m.update_settings(next)));
    EXPECT_EQ(run_coroutine(m.settings()), next);
}

}  // namespace
}  // namespace corvanta::health

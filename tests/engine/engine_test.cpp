/*
 * Checks how an engine is built from a configuration and how the runtime it is given carries the
 * state that outlives a single call. Routing reads a rule engine slot and reloads swap a
 * dispatcher slot, so the tests change a slot's content and then look through handles taken
 * earlier. The reload tests run against a recording command runner, which lets them compare the
 * exact route commands issued, or that none were. The rest covers separation between runtimes, the
 * permitted engine state changes, the bounded wait for an engine's end, and compile-time checks of
 * the adapter's DNS address.
 */
#include "engine/engine.hpp"

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "engine/adapter_dns.hpp"
#include "engine/connection_tracker.hpp"
#include "engine/fake_ip_pool.hpp"
#include "engine/outbound_reload.hpp"
#include "engine/route_manager.hpp"
#include "fakes/recording_command_runner.hpp"
#include "proxy/dispatcher.hpp"
#include "support/log_capture.hpp"
#include "support/outbound_configs.hpp"

namespace corvanta::engine {
namespace {

using proto::OutboundConfig;
using proto::OutboundProtocol;
using proto::ProxyServer;

// Only the host varies between flows; source address and port 443 are fixed, so a differing route
// decision comes from the rules or the default outbound.
proto::FlowMeta flow_to(std::string host) {
    proto::FlowMeta f;
    f.source = base::SocketAddr(base::Ipv4Addr(10, 255, 0, 2), 50000);
    f.target = proto::TargetAddr::domain(std::move(host), 443);
    return f;
}

using testing::http;

// With no rules, every flow falls through to the "Default" decision, which exposes the default
// outbound. An empty outbound list gives "direct"; otherwise the first entry's tag is used, even
// when that entry blocks, as "blocker" does here.
TEST(Engine, FromConfigTakesTheFirstOutboundAsDefault) {
    proto::CorvantaConfig config;
    config.outbounds.clear();
    config.rules.clear();
    auto plain = Engine::from_config(config, std::make_shared<Runtime>());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->route(flow_to("a.example")), (router::RouteDecision{"Default", "direct"}));

    config.outbounds = {{"blocker", OutboundProtocol::block()}, http("proxy-a", "203.0.113.30", 8080)};
    auto engine = Engine::from_config(config, std::make_shared<Runtime>());
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->route(flow_to("a.example")), (router::RouteDecision{"Default", "blocker"}));
    // Building an engine does not make it live; the flag is still false after a successful
    // from_config.
    EXPECT_FALSE(engine->live()->load());
    EXPECT_TRUE(engine->sniffer());
}

TEST(Engine, CreateSharesTheCallersRuleEngine) {
    proto::CorvantaConfig config;
    config.rules.clear();
    auto first = router::RuleEngine::create({}, "one");
    ASSERT_TRUE(first);
    // The test keeps this slot and hands the same one to the engine. Each route call has to load
    // the slot afresh: an engine that kept the rule engine found at creation would still answer
    // "one" after the store below.
    auto handle = std::make_shared<base::SnapshotSlot<router::RuleEngine>>(*first);
    auto engine = Engine::create(config, handle, std::make_shared<Runtime>());
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->route(flow_to("a.example")).outbound, "one");
    handle->store(*router::RuleEngine::create({}, "two"));  // a rule edit elsewhere
    EXPECT_EQ(engine->route(flow_to("a.example")).outbound, "two");
}

TEST(Engine, CreateLogsAndPutsItsDispatcherInItsRuntimesSlot) {
    testing::LogCapture logs;
    proto::CorvantaConfig a;
    a.outbounds = {http("a-proxy", "203.0.113.30", 8080)};
    proto::CorvantaConfig b;
    b.outbounds = {http("b-proxy", "203.0.113.31", 8080)};
    auto runtime = std::make_shared<Runtime>();
    auto other = std::make_shared<Runtime>();

    auto ea = Engine::create(a, nullptr, runtime);
    ASSERT_TRUE(ea);
    EXPECT_EQ(ea->dispatcher(), runtime->dispatcher());  // one slot per runtime
    EXPECT_EQ(ea->dispatcher()->load()->default_tag(), "a-proxy");
    // The second engine on this runtime replaces the content of the shared slot, not the slot
    // itself, so the first engine's handle now shows "b-proxy" too.
    auto eb = Engine::create(b, nullptr, runtime);
    ASSERT_TRUE(eb);
    EXPECT_EQ(eb->dispatcher(), ea->dispatcher());
    EXPECT_EQ(ea->dispatcher()->load()->default_tag(), "b-proxy");
    // Built from the first configuration on purpose: if the slot were shared across runtimes, the
    // check below would read "a-proxy" again.
    auto ec = Engine::create(a, nullptr, other);
    ASSERT_TRUE(ec);
    EXPECT_EQ(runtime->dispatcher()->load()->default_tag(), "b-proxy") << "another runtime's engine changed it";

    auto recs = logs.records("corvanta_core::engine");
    // One record for each of the three successful creations, which is why the log capture is
    // opened before the first.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].text, "初始化 Corvanta 核心引擎 (支持动态规则与出站节点热重载)...");
    EXPECT_EQ(recs[0].level, spdlog::level::info);
}

// The runner and commands are declared ahead of the runtimes and so are destroyed after them. Keep
// that order: a runtime holds the published route manager, which works through this runner.
struct Reload : ::testing::Test {
    testing::RecordingCommandRunner runner;
    platform::NetshRouteCommands commands;
    proto::CorvantaConfig config;
    Runtime runtime;
    // The runtime of an engine that captures.
    Runtime capturing{host_os_services(), nullptr, std::make_shared<EngineControl>(EngineState::running, true)};

    void SetUp() override {
        // "p1" comes first to become the default tag, and it alone has a server address that could
        // need a route.
        config.outbounds = {http("p1", "203.0.113.30", 8080), {"direct", OutboundProtocol::direct()}};
    }
};

TEST_F(Reload, ReplacesTheDispatcherAndCountsConfiguredOutbounds) {
    testing::LogCapture logs;
    auto slot = runtime.dispatcher();
    // Holds the old dispatcher across the reload. A count of 1 afterwards means this variable is
    // the last owner, so the slot has let go of it.
    auto before = slot->load();
    reload_outbounds(runtime, config);
    EXPECT_NE(slot->load(), before);
    EXPECT_EQ(slot->load()->default_tag(), "p1");
    EXPECT_EQ(before.use_count(), 1) << "a flow holding the old dispatcher keeps it alive; nobody else does";
    auto recs = logs.records("corvanta_core::engine");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "已动态热更新 OutboundDispatcher 出站节点配置 (共 2 个节点)");
}

TEST_F(Reload, AddsNoRouteWithoutCaptureOrWithoutItsRoutes) {
    auto manager = std::make_shared<SharedRouteManager>("CorvantaTun", runner, commands);
    // Each half of the test meets one condition only: here routes are published but the engine is
    // not capturing, below it captures with nothing published. Either gap must keep the reload
    // from running any command.
    runtime.capture().publish_routes({manager, {12, "192.168.1.1"}});
    reload_outbounds(runtime, config);  // adapter inactive
    EXPECT_TRUE(runner.commands().empty());

    reload_outbounds(capturing, config);  // active, but no routes published (no physical card)
    EXPECT_TRUE(runner.commands().empty());
}

TEST_F(Reload, WhileCapturingRoutesGoToTheEnginesManagerAndLeaveWithIt) {
    auto manager = std::make_shared<SharedRouteManager>("CorvantaTun", runner, commands);
    capturing.capture().publish_routes({manager, {12, "192.168.1.1"}});
    reload_outbounds(capturing, config);
    // The proxy's address becomes a single-host /32 route through interface 12 and its gateway.
    // "direct" has no server, so two outbounds yield one route.
    ASSERT_EQ(manager->routes.bypass_routes(), (std::vector<BypassRoute>{{"203.0.113.30/32", 12, "192.168.1.1"}}));
    // Drops the commands that added the route, leaving only the removal for the comparison below.
    runner.clear();
    {
        // Reloads add routes to this same manager, so its lock is held while they are removed.
        std::lock_guard g(manager->mu);
        manager->routes.remove_all();  // the engine's clean-up
    }
    EXPECT_EQ(runner.commands(),
              (std::vector<base::Command>{{"netsh",
                                           {"interface", "ipv4", "delete", "route", "prefix=203.0.113.30/32",
                                            "interface=12"}}}));
}

TEST(Runtime, EachHoldsItsOwnStateAndStartsEmpty) {
    Runtime a;
    Runtime b;
    (void)a.fake_ip()->allocate("a.example");
    a.tracker()->register_flow(base::SocketAddr(base::Ipv4Addr(10, 255, 0, 2), 50000),
                               base::SocketAddr(base::Ipv4Addr(198, 18, 0, 2), 443), "app", "a.example", "R", "p");
    EXPECT_EQ(a.fake_ip()->len(), 1u);
    EXPECT_EQ(b.fake_ip()->len(), 0u);
    EXPECT_EQ(a.tracker()->app_snapshots().size(), 1u);
    EXPECT_TRUE(b.tracker()->app_snapshots().empty());
    EXPECT_NE(a.dispatcher(), b.dispatcher());
    // The slot is filled before any engine exists, so loading it early yields a dispatcher that
    // defaults to "direct".
    EXPECT_EQ(b.dispatcher()->load()->default_tag(), "direct");
    EXPECT_EQ(b.capture().adapter_name(), proto::TunConfig{}.name) << "the clean-up's adapter before any run";
    EXPECT_FALSE(b.capture().routes());
}

// The steps an engine's life takes, every other one refused (a second start
// while one runs, a run that ends without its clean-up, ...).
TEST(EngineState, OnlyTheLifesOwnStepsAreAllowed) {
    using S = EngineState;
    // Four states give 16 ordered pairs, of which 6 are allowed. The other 10, including each
    // state to itself, must be refused. A new state has to be added here or its pairs go
    // unchecked.
    const S all[] = {S::stopped, S::starting, S::running, S::stopping};
    const std::pair<S, S> allowed[] = {{S::stopped, S::starting}, {S::starting, S::running},
                                       {S::starting, S::stopping}, {S::starting, S::stopped},
                                       {S::running, S::stopping},  {S::stopping, S::stopped}};
    for (S from : all) {
        for (S to : all) {
            const bool expected =
                std::find(std::begin(allowed), std::end(allowed), std::make_pair(from, to)) != std::end(allowed);
            EXPECT_EQ(transition_allowed(from, to), expected) << state_name(from) << " -> " << state_name(to);
        }
    }
}

TEST(EngineFlags, WaitingForTheEngineEndIsBounded) {
    // An engine whose clean-up never ends: the wait gives up.
    const EngineControl stopping(EngineState::stopping);
    // Nothing moves this control out of stopping, so the wait can only end by its 30 ms limit and
    // must answer false.
    EXPECT_FALSE(stopping.wait_for_engine_end(std::chrono::milliseconds(30)));
    EngineControl stopped;
    stopped.stop_engine();  // nothing to stop: harmless
    // A zero limit still answers true, so an engine that has already ended is recognised without
    // any waiting.
    EXPECT_TRUE(stopped.wait_for_engine_end(std::chrono::milliseconds(0)));
}

// Compile-time: the adapter's DNS server is another host of its /24 (the
// service test sees the address given to the adapter).
static_assert(adapter_dns_server(base::Ipv4Addr(10, 255, 0, 2)) == base::Ipv4Addr(10, 255, 0, 1));
// The server is normally host 1 of the adapter's network; when the adapter itself holds .1, host 2
// is taken so the two never coincide.
static_assert(adapter_dns_server(base::Ipv4Addr(10, 255, 0, 1)) == base::Ipv4Addr(10, 255, 0, 2));
static_assert(adapter_dns_server(base::Ipv4Addr(192, 0, 2, 200)) == base::Ipv4Addr(192, 0, 2, 1));

}  // namespace
}  // namespace corvanta::engine

namespace corvanta::engine {
namespace {


}  // namespace
}  // namespace corvanta::engine

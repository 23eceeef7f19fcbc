// First match wins, the default outbound, and the two decision records.
#include <gtest/gtest.h>

#include "flow_builders.hpp"
#include "router/rule_engine.hpp"
#include "support/log_capture.hpp"

namespace corvanta::router {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// Each test gets a fresh fixture, so its capture starts empty and the record counts below cover
// that test alone, engine creation included.
class RuleEngineTest : public ::testing::Test {
protected:
    corvanta::testing::LogCapture logs_;
};

// Expects rules that create() accepts. The check is EXPECT_TRUE because ASSERT_TRUE needs a
// function returning void.
std::shared_ptr<const RuleEngine> build(const std::vector<proto::RuleConfig>& rules, std::string fallback) {
    auto engine = RuleEngine::create(rules, std::move(fallback));
    EXPECT_TRUE(engine.ok());
    return *engine;
}

// Exactly one record is expected, so building the engine must itself log nothing. A fall to the
// default is told at trace, one level below the debug record of a hit.
TEST_F(RuleEngineTest, NoRulesGiveTheDefaultWithATraceRecord) {
    auto engine = build({}, "local-socks");
    EXPECT_EQ(engine->default_outbound(), "local-socks");
    EXPECT_EQ(engine->route(flow_to(addr("192.0.2.10:443"))), (RouteDecision{"Default", "local-socks"}));
    ASSERT_EQ(logs_.records().size(), 1u);
    EXPECT_EQ(logs_.records()[0].level, spdlog::level::trace);
    EXPECT_EQ(logs_.records()[0].target, "corvanta_router::engine");
    EXPECT_EQ(logs_.records()[0].text, "流未命中任何规则，使用默认出站: local-socks");
}

// The rules overlap on purpose. Chrome.exe on port 443 fits all four, and the first decides; curl
// on 443 fails the first and stops at the port rule; port 80 without an owner falls to the third,
// which has no criteria. The fourth would fit port 443 but is never reached.
TEST_F(RuleEngineTest, FirstMatchingRuleInOrderWins) {
    auto engine = build(
        {
            {"浏览器", Strings{"chrome.exe"}, {}, {}, {}, "proxy"},
            {"网页端口", {}, {}, {}, Strings{"443"}, "direct"},
            {"全部", {}, {}, {}, {}, "block"},
            {"从不", {}, {}, {}, Strings{"443"}, "never"},
        },
        "fallback");
    EXPECT_EQ(engine->route(flow_to(addr("192.0.2.10:443"), process("Chrome.exe"))),
              (RouteDecision{"浏览器", "proxy"}));
    EXPECT_EQ(engine->route(flow_to(addr("192.0.2.10:443"), process("curl"))), (RouteDecision{"网页端口", "direct"}));
    EXPECT_EQ(engine->route(flow_to(addr("192.0.2.10:80"))), (RouteDecision{"全部", "block"}));
}

// Without a process: decided as far as no rule naming applications comes
// before the deciding one; the default only when no rule names any.
TEST_F(RuleEngineTest, DecidesWithoutTheProcessUntilARuleNamesApplications) {
    const proto::RuleConfig web{"网页端口", {}, {}, {}, Strings{"443"}, "direct"};
    const proto::RuleConfig apps{"浏览器", Strings{"chrome.exe"}, {}, {}, {}, "proxy"};
    const proto::RuleConfig ads{"封锁广告", {}, {}, Strings{"*.ads.example"}, {}, "block"};
    // The port rule stands first and holds for 443, so the owner could not change the outcome.
    EXPECT_EQ(build({web, apps}, "x")->route_without_process(flow_to(addr("192.0.2.10:443"))),
              (RouteDecision{"网页端口", "direct"}));
    // Port 80 fails the port rule, and the next one depends on the unknown owner. The answer is
    // nullopt, not the default, because chrome.exe would still go to "proxy".
    EXPECT_EQ(build({web, apps}, "x")->route_without_process(flow_to(addr("192.0.2.10:80"))), std::nullopt);
    // The same two rules in the other order: the port rule would hold, but an earlier one might
    // win once the owner is known.
    EXPECT_EQ(build({apps, web}, "x")->route_without_process(flow_to(addr("192.0.2.10:443"))), std::nullopt);
    // No rule here names applications, so falling through them all is final and the default can be
    // given.
    EXPECT_EQ(build({ads}, "x")->route_without_process(flow_to(addr("192.0.2.10:80"))),
              (RouteDecision{"Default", "x"}));
}

// The second rule would also fit, as "*" takes any process name, so order alone decides.
TEST_F(RuleEngineTest, CatchAllFirstShadowsEverything) {
    auto engine = build({{"all", {}, {}, {}, {}, "direct"}, {"apps", Strings{"*"}, {}, {}, {}, "proxy"}}, "x");
    EXPECT_EQ(engine->route(flow_to(domain("example.com", 443), process("a"))), (RouteDecision{"all", "direct"}));
}

// A rule with a key the reader does not know is skipped: a misspelt
// `aplications` leaves no catch-all, and a rule whose criteria would hold
// does not decide either, nor stand in the way of a decision made without
// the process.
TEST_F(RuleEngineTest, RulesWithAnUnknownKeyMatchNothing) {
    // The unknown keys `aplications` and `colour` must not make parsing fail; they only disable
    // their own rules. The text names no default outbound, and the engine falls back to "p", the
    // only one listed.
    auto config = proto::CorvantaConfig::from_yaml(
        "tun:\ndns:\noutbounds: [{tag: p, protocol: {type: Socks5, server: h, port: 1}}]\nrules:\n"
        "  - {name: python 屏蔽, aplications: [python3*], outbound: block}\n"
        "  - {name: curl, applications: [curl], colour: red, outbound: block}\n"
        "  - {name: web, ports: [443], outbound: direct}\n");
    ASSERT_TRUE(config.ok()) << config.error().debug();
    auto engine = RuleEngine::for_config(*config);
    ASSERT_TRUE(engine.ok());
    const auto& e = **engine;
    EXPECT_EQ(e.route(flow_to(addr("192.0.2.10:80"), process("python3"))), (RouteDecision{"Default", "p"}));
    // Process and port fit the curl rule and the web rule alike; the earlier one would block, so
    // "direct" shows it was passed over.
    EXPECT_EQ(e.route(flow_to(addr("192.0.2.10:443"), process("curl"))), (RouteDecision{"web", "direct"}));
    // The skipped curl rule names applications and stands before web; if it still counted, the
    // result would be nullopt.
    EXPECT_EQ(e.route_without_process(flow_to(addr("192.0.2.10:443"))), (RouteDecision{"web", "direct"}));
}

// A domain list fails for a literal address, so the first flow reaches the default although its
// port equals that of the second.
TEST_F(RuleEngineTest, DomainOnlyRuleLeavesLiteralAddressesToLaterRules) {
    auto engine = build({{"封锁广告", {}, {}, Strings{"*.ads.example"}, {}, "block"}}, "direct");
    EXPECT_EQ(engine->route(flow_to(addr("192.0.2.10:443"))), (RouteDecision{"Default", "direct"}));
    EXPECT_EQ(engine->route(flow_to(domain("x.ads.example", 443))), (RouteDecision{"封锁广告", "block"}));
}

// The process name is written quoted inside Some(...), with its own quotes escaped, and a missing
// owner as None. An IPv6 target keeps its brackets, which separate the address from the port.
TEST_F(RuleEngineTest, HitRecordNamesRuleOutboundProcessAndTarget) {
    auto engine = build({{"开发", {}, {}, {}, {}, "local-socks"}}, "direct");
    engine->route(flow_to(domain("api.example.com", 443), process("我的\"app\".exe")));
    engine->route(flow_to(addr("[2001:db8::1]:8443")));
    ASSERT_EQ(logs_.records().size(), 2u);
    EXPECT_EQ(logs_.records()[0].level, spdlog::level::debug);
    EXPECT_EQ(logs_.records()[0].target, "corvanta_router::engine");
    EXPECT_EQ(logs_.records()[0].text,
              "流命中规则 [开发] -> 出站: local-socks (进程: Some(\"我的\\\"app\\\".exe\"), 目标: api.example.com:443)");
    EXPECT_EQ(logs_.records()[1].text, "流命中规则 [开发] -> 出站: local-socks (进程: None, 目标: [2001:db8::1]:8443)");
}

// Checks that the engine converts to a pointer to its FlowRouter base and routes the same through
// it.
TEST_F(RuleEngineTest, ServesAsAFlowRouter) {
    std::shared_ptr<const FlowRouter> router = build({{"a", Strings{"curl"}, {}, {}, {}, "p"}}, "d");
    EXPECT_EQ(router->route(flow_to(addr("192.0.2.1:1"), process("curl"))), (RouteDecision{"a", "p"}));
}

}  // namespace
}  // namespace corvanta::router

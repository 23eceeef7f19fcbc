/*
 * Builds OutboundDispatcher from short outbound lists and checks which outbound a tag leads to,
 * under which tag it is reported and whether it blocks. kind_of() turns the returned handle into a
 * short string, so tables of cases can compare kind and port at once. The last test covers the
 * same fallback seen from the configuration: stray_outbounds() lists the rules whose tag names
 * nothing, and warn_stray_outbounds() logs them.
 */
#include "proxy/dispatcher.hpp"

#include <gtest/gtest.h>

#include "proxy/block_outbound.hpp"
#include "proxy/direct_outbound.hpp"
#include "proxy/http_outbound.hpp"
#include "proxy/socks5_outbound.hpp"
#include "support/log_capture.hpp"
#include "support/outbound_configs.hpp"

namespace corvanta::proxy {
namespace {

using proto::OutboundConfig;
using proto::OutboundProtocol;
using proto::ProxyServer;

using testing::http;
using testing::socks;
OutboundConfig direct(std::string tag) { return {std::move(tag), OutboundProtocol::direct()}; }
OutboundConfig block(std::string tag) { return {std::move(tag), OutboundProtocol::block()}; }

// "direct", "block", "socks5:<port>", "http:<port>" or "none".
std::string kind_of(const OutboundHandle& o) {
    // The handle's dynamic type decides, not its tag. Proxies also show their port, which is why
    // the tests give each proxy a port of its own: the port tells which entry was picked.
    if (!o) return "none";
    if (dynamic_cast<const DirectOutbound*>(o.get())) return "direct";
    if (dynamic_cast<const BlockOutbound*>(o.get())) return "block";
    if (auto s = dynamic_cast<const Socks5Outbound*>(o.get())) return "socks5:" + std::to_string(s->server().port);
    if (auto h = dynamic_cast<const HttpOutbound*>(o.get())) return "http:" + std::to_string(h->server().port);
    // Matches no expected string, so an outbound of another kind fails the comparison.
    return "?";
}

TEST(Dispatcher, EmptyConfigurationHoldsOnlyTheBuiltIns) {
    OutboundDispatcher d({}, std::make_shared<DirectPath>());
    EXPECT_EQ(d.default_tag(), "direct");
    EXPECT_FALSE(d.proxy_tag());
    EXPECT_EQ(d.tags(), (std::vector<std::string>{"block", "default", "direct"}));
    // With nothing configured, "default" still leads to a direct outbound, while "proxy" has no
    // built-in to fall back on.
    EXPECT_EQ(kind_of(d.get("default")), "direct");
    EXPECT_EQ(kind_of(d.get("proxy")), "none");
    EXPECT_EQ(kind_of(d.get("anything")), "none");
}

TEST(Dispatcher, DefaultAndProxyTagsComeFromTheFirstFitting) {
    // The default is the first entry of whatever kind, here a blocking one. The proxy tag is the
    // first SOCKS5 or HTTP entry, so "deny" and "out" are passed over and "a" wins over "b" and
    // "c".
    OutboundDispatcher d({block("deny"), direct("out"), socks("a", 1), http("b", 2), socks("c", 3)},
                         std::make_shared<DirectPath>());
    EXPECT_EQ(d.default_tag(), "deny");
    EXPECT_EQ(d.proxy_tag(), "a");
    OutboundDispatcher only_block({block("deny")}, std::make_shared<DirectPath>());
    EXPECT_EQ(only_block.default_tag(), "deny");
    EXPECT_FALSE(only_block.proxy_tag());
}

// What each tag gives, and the tag of what it gives: the one a log line or
// a view names as carrying the connection.
TEST(Dispatcher, LookupRules) {
    // The proxy "p1" comes first; "proxy" also exists as a literal tag.
    OutboundDispatcher d({direct("home"), socks("p1", 1), socks("proxy", 2), http("web", 3), block("reject")},
                         std::make_shared<DirectPath>());
    struct Case {
        const char* tag;
        const char* expected;
        // What resolved_tag() returns: the tag itself when it is found under its own name, or the
        // first proxy's tag when the lookup was redirected. "default" keeps its own name although
        // "home" is the first entry.
        const char* real;
    } cases[] = {
        {"block", "block", "block"},
        {"direct", "direct", "direct"},
        {"default", "direct", "default"},
        {"home", "direct", "home"},
        {"web", "http:3", "web"},
        {"p1", "socks5:1", "p1"},
        {"reject", "block", "reject"},
        {"proxy", "socks5:1", "p1"},  // the first proxy wins over the literal tag
        {"local-socks", "socks5:1", "p1"},
        {"gone", "socks5:1", "p1"},    // unknown tags fall back to the first proxy
        {"Direct", "socks5:1", "p1"},  // tags are case-sensitive
        {"", "socks5:1", "p1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kind_of(d.get(c.tag)), c.expected) << c.tag;
        EXPECT_EQ(d.resolved_tag(c.tag), c.real) << c.tag;
        // Derived from the expected kind, so it is true for both "block" and "reject".
        EXPECT_EQ(d.blocks(c.tag), std::string_view(c.expected) == "block") << c.tag;
    }
}

TEST(Dispatcher, ConfiguredTagsReplaceBuiltInsAndEarlierEntries) {
    // Of two entries with the same tag the later one stays: "x" is first a block, then HTTP on
    // port 8. The SOCKS5 entry takes over "direct" and is also the first proxy, so proxy_tag()
    // returns "direct".
    OutboundDispatcher d({socks("direct", 7), block("x"), http("x", 8), direct("block")},
                         std::make_shared<DirectPath>());
    EXPECT_EQ(kind_of(d.get("direct")), "socks5:7");
    EXPECT_EQ(kind_of(d.get("x")), "http:8");
    EXPECT_EQ(kind_of(d.get("block")), "direct");
    EXPECT_FALSE(d.blocks("block")) << "what blocks is the kind of outbound, not the tag";
    EXPECT_FALSE(d.blocks("x"));
    EXPECT_EQ(d.proxy_tag(), "direct");
}

TEST(Dispatcher, BuiltInTagsNeverFallBack) {
    // Without a proxy the local-socks tag finds nothing; with a literal
    // "local-socks" outbound and no proxy it finds that one.
    OutboundDispatcher none({direct("d")}, std::make_shared<DirectPath>());
    EXPECT_EQ(kind_of(none.get("local-socks")), "none");
    EXPECT_EQ(none.resolved_tag("local-socks"), std::nullopt);
    EXPECT_EQ(none.resolved_tag("gone"), std::nullopt);
    // False also for a tag that leads nowhere, so a caller cannot take false to mean that an
    // outbound exists.
    EXPECT_FALSE(none.blocks("gone"));
    // A block outbound is no proxy, so there is no first proxy to take precedence and the literal
    // tag is used.
    OutboundDispatcher literal({block("local-socks")}, std::make_shared<DirectPath>());
    EXPECT_EQ(kind_of(literal.get("local-socks")), "block");
    EXPECT_EQ(literal.resolved_tag("local-socks"), "local-socks");
    EXPECT_TRUE(literal.blocks("local-socks"));
}

// A rule naming a tag that is neither configured nor built in is reported
// with where its connections go: the first proxy outbound, or nowhere.
TEST(StrayOutbounds, RulesWhoseTagNamesNoOutbound) {
    proto::CorvantaConfig config;
    config.outbounds = {direct("dir"), block("reject"), http("web", 8), socks("s", 7)};
    // Mixes configured tags, built-in ones that are not configured ("direct", "default", "block"),
    // and three that are neither: a misspelling, a wrong case and the "proxy" alias.
    for (const char* tag : {"blokc", "dir", "reject", "s", "direct", "default", "block", "Direct", "proxy"}) {
        proto::RuleConfig rule;
        rule.name = std::string("rule ") + tag;
        rule.outbound = tag;
        config.rules.push_back(rule);
    }
    // The third field is where the connections go: "web", because it stands before "s" in the
    // list. "proxy" is listed although a lookup would resolve it. The result keeps the order of
    // the rules.
    const std::vector<StrayOutbound> with_proxy = {
        {"rule blokc", "blokc", "web"}, {"rule Direct", "Direct", "web"}, {"rule proxy", "proxy", "web"}};
    EXPECT_EQ(stray_outbounds(config), with_proxy);

    // With both proxies gone, "s" becomes stray as well, and no entry has a destination.
    config.outbounds = {direct("dir"), block("reject")};
    const std::vector<StrayOutbound> without = {{"rule blokc", "blokc", std::nullopt},
                                                {"rule s", "s", std::nullopt},
                                                {"rule Direct", "Direct", std::nullopt},
                                                {"rule proxy", "proxy", std::nullopt}};
    EXPECT_EQ(stray_outbounds(config), without);

    // Must exist before the first warning is logged, or that warning would be missed.
    testing::LogCapture logs;
    config.rules.resize(2);
    config.outbounds.push_back(socks("s", 7));
    // The second rule is still named "rule dir", so the expected text shows that the message
    // prints the rule's name and its tag separately.
    config.rules[1].outbound = "nowhere";
    warn_stray_outbounds(config, "corvanta_core::engine");
    // Removes the proxy again, so the second call gives the other wording for the same two rules.
    config.outbounds.pop_back();
    warn_stray_outbounds(config, "corvanta_core::engine");
    EXPECT_EQ(logs.texts("corvanta_core::engine"),
              (std::vector<std::string>{
                  "规则 [rule blokc] 指定的出站 [blokc] 不存在，其连接将改走第一个代理出站 [s]",
                  "规则 [rule dir] 指定的出站 [nowhere] 不存在，其连接将改走第一个代理出站 [s]",
                  "规则 [rule blokc] 指定的出站 [blokc] 不存在，且没有可用的代理出站，其连接将被关闭",
                  "规则 [rule dir] 指定的出站 [nowhere] 不存在，且没有可用的代理出站，其连接将被关闭",
              }));
}

}  // namespace
}  // namespace corvanta::proxy

// Compiling rule entries and testing compiled rules against flows.
#include <gtest/gtest.h>

#include "flow_builders.hpp"
#include "router/compiled_rule.hpp"
#include "support/native_path.hpp"

namespace corvanta::router {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// Builds a rule with a fixed name and outbound, so a test varies only the criteria. Each argument
// has three states that mean different things: `{}` or std::nullopt leaves the criterion out,
// `Strings{}` gives a list that is present but empty, and a filled list gives entries. All four
// parameters share one type, so swapped arguments still compile.
proto::RuleConfig rule_with(std::optional<Strings> applications, std::optional<Strings> target_ips,
                            std::optional<Strings> domains, std::optional<Strings> ports) {
    return {"r", std::move(applications), std::move(target_ips), std::move(domains), std::move(ports), "proxy"};
}

// One string may hold several entries: " Chrome.EXE ; Firefox.exe;" is split at the semicolons
// into two, and the empty piece after the last one is dropped. Trimming takes Unicode blanks too
// (U+3000 and U+00A0 before WeChat), and lower-casing reaches beyond ASCII, turning "Ä" into "ä".
TEST(CompileRule, SplitsTrimsAndLowerCasesTextLists) {
    auto rule = CompiledRule::compile(rule_with(
        Strings{" Chrome.EXE ; Firefox.exe;", "\u3000\u00a0WeChat.exe\t", "", " ; ;\n", "ÄPP.EXE"},
        std::nullopt, Strings{"*.Example.COM; GitHub.com", "Straße.DE"}, std::nullopt));
    EXPECT_EQ(rule.applications, (Strings{"chrome.exe", "firefox.exe", "wechat.exe", "äpp.exe"}));
    EXPECT_EQ(rule.domains, (Strings{"*.example.com", "github.com", "straße.de"}));
    // Criteria left out of the config stay disengaged, so matching ignores them.
    EXPECT_FALSE(rule.target_ips);
    EXPECT_FALSE(rule.ports);
}

// Unlike the list entries, the name and outbound keep their outer blanks and their case.
TEST(CompileRule, NameAndOutboundAreCopiedAsWritten) {
    proto::RuleConfig config{" 开发 Tools ", {}, {}, {}, {}, " Local-SOCKS "};
    auto rule = CompiledRule::compile(config);
    EXPECT_EQ(rule.name, " 开发 Tools ");
    EXPECT_EQ(rule.outbound, " Local-SOCKS ");
    EXPECT_FALSE(rule.applications || rule.target_ips || rule.domains || rule.ports);
}

// An unreadable piece is dropped alone, without taking the rest of its list along: 70000 goes
// because it exceeds 65535, "1-2-3" because it has two hyphens. The reversed 9000-8000 is readable
// and therefore kept, although no port lies in it.
TEST(CompileRule, PortsKeepReadablePiecesInOrder) {
    auto rule = CompiledRule::compile(
        rule_with({}, {}, {}, Strings{"443;+80", " 8000 - 8100 ", "9000-8000", "1-2-3;-5;5-;abc;70000", "0"}));
    EXPECT_EQ(rule.ports, (std::vector<PortRange>{{443, 443}, {80, 80}, {8000, 8100}, {9000, 8000}, {0, 0}}));
}

TEST(CompileRule, TargetIpsTakeNetworksAndBareAddresses) {
    auto rule = CompiledRule::compile(rule_with(
        {}, Strings{"10.0.0.0/8; 10.1.2.3", "::1", "10.0.0.5/8", "2001:db8::/32", "1.2.3.4/33", "example.com", "1.2.3"},
        {}, {}));
    // Must stop the test here on failure, because the loop below dereferences the optional.
    ASSERT_TRUE(rule.target_ips);
    std::vector<std::pair<std::string, unsigned>> got;
    for (const auto& n : *rule.target_ips) got.emplace_back(n.addr().to_string(), n.prefix_len());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, unsigned>>{
                       {"10.0.0.0", 8}, {"10.1.2.3", 32}, {"::1", 128}, {"10.0.0.5", 8}, {"2001:db8::", 32}}));
}

// An empty list must not collapse into a missing one. A missing criterion is ignored, so a rule
// whose only address is a typo would then hold for every flow; a present, empty list holds for
// none.
TEST(CompileRule, ListsWithNothingReadableStayPresentAndEmpty) {
    auto rule = CompiledRule::compile(rule_with(Strings{" ", ";;"}, Strings{"nonsense"}, Strings{}, Strings{"x"}));
    // Comparing an optional with a value is true only if it is engaged, so each of these checks
    // both presence and emptiness.
    EXPECT_EQ(rule.applications, Strings{});
    EXPECT_EQ(rule.target_ips, std::vector<IpNetwork>{});
    EXPECT_EQ(rule.domains, Strings{});
    EXPECT_EQ(rule.ports, std::vector<PortRange>{});
}

// The rule is kept uncompiled, so each row goes through compile() as well as matches().
struct MatchCase {
    const char* what;
    proto::RuleConfig rule;
    proto::FlowMeta flow;
    bool want;
};

// Criteria that are present must all hold, while within one list a single fitting entry is enough.
// A flow that lacks what a criterion tests, such as an owner or a domain name, fails it.
TEST(RuleMatches, Table) {
    // Both the name and the full path are candidates for an application pattern. "*\\tencent\\*"
    // can fit only the path here, and it does so only once the path is lower-cased.
    auto wechat = process("WeChat.exe", std::filesystem::path("C:\\Program Files\\Tencent\\WeChat.exe"));
    auto curl = process("curl", std::filesystem::path("/usr/bin/curl"));
    // The path ends in /Chrome.exe but cannot be turned into Unicode text. It must drop out as a
    // candidate, or the pattern "chrome.exe" would fit it; the name "tool" is still tested.
    auto bad_path = process("tool", corvanta::testing::not_unicode_path("/opt/", "/Chrome.exe"));
    auto web = addr("203.0.113.9:443");

    const MatchCase cases[] = {
        {"no criteria", rule_with({}, {}, {}, {}), flow_to(web), true},
        {"app by name, any case", rule_with(Strings{"wechat.EXE"}, {}, {}, {}), flow_to(web, wechat), true},
        {"app needs an owner", rule_with(Strings{"*"}, {}, {}, {}), flow_to(web), false},
        {"empty app list", rule_with(Strings{}, {}, {}, {}), flow_to(web, wechat), false},
        {"blank app list", rule_with(Strings{" ; "}, {}, {}, {}), flow_to(web, wechat), false},
        {"app by path", rule_with(Strings{"*\\tencent\\*"}, {}, {}, {}), flow_to(web, wechat), true},
        {"plain name vs path", rule_with(Strings{"curl"}, {}, {}, {}), flow_to(web, process("x", "/usr/bin/curl")),
         true},
        {"longer name", rule_with(Strings{"url"}, {}, {}, {}), flow_to(web, curl), false},
        {"path not Unicode is no candidate", rule_with(Strings{"chrome.exe"}, {}, {}, {}), flow_to(web, bad_path),
         false},
        {"name still tested when path is not Unicode", rule_with(Strings{"TOOL"}, {}, {}, {}),
         flow_to(web, bad_path), true},
        {"second pattern", rule_with(Strings{"firefox.exe", "wechat.exe"}, {}, {}, {}), flow_to(web, wechat), true},

        {"port in range", rule_with({}, {}, {}, Strings{"400-500"}), flow_to(web), true},
        {"port of domain target", rule_with({}, {}, {}, Strings{"443"}), flow_to(domain("a.com", 443)), true},
        {"port outside", rule_with({}, {}, {}, Strings{"80;8443"}), flow_to(web), false},
        {"reversed range", rule_with({}, {}, {}, Strings{"500-400"}), flow_to(web), false},
        {"empty port list", rule_with({}, {}, {}, Strings{"x"}), flow_to(web), false},

        {"ip in network", rule_with({}, Strings{"203.0.113.0/24"}, {}, {}), flow_to(web), true},
        {"ip with host bits", rule_with({}, Strings{"203.0.113.77/24"}, {}, {}), flow_to(web), true},
        {"ip outside", rule_with({}, Strings{"198.51.100.0/24"}, {}, {}), flow_to(web), false},
        {"ip vs domain target", rule_with({}, Strings{"0.0.0.0/0"}, {}, {}), flow_to(domain("a.com", 443)), false},
        {"v4 network vs v6 target", rule_with({}, Strings{"0.0.0.0/0"}, {}, {}), flow_to(addr("[::1]:443")), false},
        {"v6 host", rule_with({}, Strings{"::1"}, {}, {}), flow_to(addr("[::1]:443")), true},
        {"empty ip list", rule_with({}, Strings{"bad"}, {}, {}), flow_to(web), false},

        {"domain wildcard", rule_with({}, {}, Strings{"*.Example.com"}, {}), flow_to(domain("WWW.example.COM", 80)),
         true},
        {"domain apex", rule_with({}, {}, Strings{"*.example.com"}, {}), flow_to(domain("example.com", 80)), true},
        {"domain without dot", rule_with({}, {}, Strings{"*.example.com"}, {}),
         flow_to(domain("badexample.com", 80)), false},
        {"empty domain list", rule_with({}, {}, Strings{}, {}), flow_to(domain("example.com", 80)), false},
        // A domain list never holds for a literal address: otherwise a rule
        // blocking some domains would block every connection to an address.
        {"domain vs socket target", rule_with({}, {}, Strings{"*.example.com"}, {}), flow_to(web), false},
        {"empty domain list vs socket target", rule_with({}, {}, Strings{}, {}), flow_to(web), false},

        {"all criteria hold", rule_with(Strings{"curl"}, {}, Strings{"*.example.com"}, Strings{"443"}),
         flow_to(domain("api.example.com", 443), curl), true},
        {"one criterion fails", rule_with(Strings{"curl"}, {}, Strings{"*.example.com"}, Strings{"80"}),
         flow_to(domain("api.example.com", 443), curl), false},
    };
    for (const auto& c : cases) EXPECT_EQ(CompiledRule::compile(c.rule).matches(c.flow), c.want) << c.what;
}

}  // namespace
}  // namespace corvanta::router

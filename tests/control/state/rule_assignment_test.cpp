// Moving applications between rules: the name matcher, assignment and the
// presets on the built-in configuration, and the catch-all position.
#include "control/state/rule_assignment.hpp"

#include <gtest/gtest.h>

#include "control/state/default_config.hpp"
#include "control/state/rule_commit.hpp"

namespace corvanta::control {
namespace {

using Apps = std::vector<std::string>;

// Name and entry are trimmed, folded in ASCII case and stripped of one ".exe" before they are
// compared, and msedge and edge count as the same stem. One suffix only: "edge.exe.exe" becomes
// "edge.exe", which is not "edge", so the last case is no match. An empty entry does match an
// empty name, and also ".exe", whose stem is empty.
TEST(AppNameMatches, TrimCaseStemAliasAndStars) {
    struct Case {
        const char* name;
        const char* entry;
        bool match;
    };
    const Case cases[] = {
        {"Chrome.EXE", "chrome.exe", true},
        {"  chrome.exe\u3000", "CHROME.EXE", true},  // Unicode white space trimmed
        {"chrome", "chrome.exe", true},
        {"chrome.exe", "chrome", true},
        {"msedge.exe", "edge.exe", true},
        {"edge", "MSEDGE.exe", true},
        {"Antigravity.exe", "*antigravity*", true},
        {"chrome", "*chrome*", true},
        {"Chrome.exe", "*chrome*", true},
        {"chromium.exe", "*chrome*", false},      // "*" is dropped, not a wildcard
        {"chrome.exe", "*chrome.exe*", true},
        {"x", "*", false},                         // nothing left of the entry
        {"", "", true},
        {".exe", "", true},                        // stems of exactly ".exe"
        {"ÄPP.exe", "äpp.exe", false},             // only ASCII letters fold
        {"code.exe", "*ode*", false},              // no substring match here
        {"edge.exe", "edge.exe.exe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app_name_matches(c.name, c.entry), c.match) << c.name << " / " << c.entry;
}

// A rule is a catch-all when its lower-cased name contains "default", whatever criteria it has, or
// when all four lists are absent. An application list that is present but empty still counts as a
// criterion. The initialisers are positional: name, applications, target IPs, domains, ports,
// outbound.
TEST(CatchAll, ByNameInAnyCaseOrForWantOfCriteria) {
    using proto::RuleConfig;
    const Apps some{"x"};
    struct Case {
        const char* what;
        RuleConfig rule;
        bool catch_all;
    };
    // The lower case of "İ" is longer than one code point, and the word in front of it must still
    // be found. "defaul t" has a blank inside the word, so its application list makes it an
    // ordinary rule.
    const Case cases[] = {
        {"a name holding default", {"My DEFAULT route", some, some, some, some, "direct"}, true},
        {"full Unicode lower-casing of the rest", {"DEFAULTİ", some, std::nullopt, std::nullopt, std::nullopt, "d"}, true},
        {"no criteria at all", {"默认直连", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "direct"}, true},
        {"applications only", {"defaul t", some, std::nullopt, std::nullopt, std::nullopt, "d"}, false},
        {"an empty application list matches nothing", {"apps", Apps{}, std::nullopt, std::nullopt, std::nullopt, "d"},
         false},
        {"target IPs only", {"lan", std::nullopt, some, std::nullopt, std::nullopt, "d"}, false},
        {"domains only", {"ads", std::nullopt, std::nullopt, some, std::nullopt, "block"}, false},
        {"ports only", {"web", std::nullopt, std::nullopt, std::nullopt, some, "d"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_catch_all_rule(c.rule), c.catch_all) << c.what;
        // Behind one rule that is none.
        const std::vector<RuleConfig> rules = {{"lan", std::nullopt, some, std::nullopt, std::nullopt, "d"}, c.rule};
        // The position counts from zero, so 1 means that the LAN rule in front was passed over.
        EXPECT_EQ(default_rule_position(rules), c.catch_all ? std::optional<std::size_t>(1) : std::nullopt) << c.what;
    }
}

// The rule list as "name: outbound [apps]" lines.
std::vector<std::string> shape(const std::vector<proto::RuleConfig>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) {
        std::string line = r.name + ": " + r.outbound;
        // An absent list prints no brackets and an empty one prints " []", so the expected lines
        // tell the two apart.
        if (r.applications) {
            line += " [";
            for (std::size_t i = 0; i < r.applications->size(); ++i) line += (i ? "," : "") + (*r.applications)[i];
            line += "]";
        }
        out.push_back(line);
    }
    return out;
}

// The four rules of the built-in configuration in their order, as shape() prints them. A change to
// those rules has to be repeated here.
const std::string kLan = "Local & LAN Direct: direct";
const std::string kEdge = "Edge 浏览器走本地 SOCKS5 代理: local-socks [msedge.exe,edge.exe]";
const std::string kAnti = "Antigravity 全套件走代理: local-socks [Antigravity.exe,language_server.exe,*antigravity*]";
const std::string kDefault = "Default: direct";

// Each case starts from fresh built-in rules and compares the whole list, which fixes the place of
// a rule as well as its entries. "default" and "clear" remove without adding. An outbound tag also
// takes the names off rules of other outbounds, then joins the first rule for that tag whose sole
// criterion is applications, or creates one.
TEST(AssignApplications, ScenariosOnTheBuiltInConfiguration) {
    struct Step {
        Apps apps;
        std::string outbound;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> want;
    };
    // A new rule takes the names as sent, which is why steam.exe appears twice in one case.
    // Joining skips what already matches: with [steam.exe] there, "Steam" adds nothing and
    // "wechat.exe" is appended. The joined rule alone is checked, so Antigravity.exe is added to
    // the Edge rule although another local-socks rule has it.
    const Case cases[] = {
        {"a proxy tag joins its first plain rule, spelled as sent",
         {{{"Chrome.EXE"}, "local-socks"}},
         {kLan, "Edge 浏览器走本地 SOCKS5 代理: local-socks [msedge.exe,edge.exe,Chrome.EXE]", kAnti, kDefault}},
        {"default takes both edge names away and prunes the rule",
         {{{"msedge.exe"}, "default"}},
         {kLan, kAnti, kDefault}},
        {"direct creates the whitelist after the LAN rule",
         {{{"steam.exe", "steam.exe"}, "direct"}},
         {kLan, "进程直连白名单 (direct): direct [steam.exe,steam.exe]", kEdge, kAnti, kDefault}},
        {"a second direct assignment appends what is missing",
         {{{"steam.exe"}, "direct"}, {{"Steam", "wechat.exe"}, "direct"}},
         {kLan, "进程直连白名单 (direct): direct [steam.exe,wechat.exe]", kEdge, kAnti, kDefault}},
        {"a new tag gets its own rule in front of Default",
         {{{"a.exe"}, "nodeA"}},
         {kLan, kEdge, kAnti, "进程代理分流 (nodeA): nodeA [a.exe]", kDefault}},
        {"an empty list makes an empty rule the next call prunes",
         {{{}, "nodeA"}, {{"x.exe"}, "clear"}},
         {kLan, kEdge, kAnti, kDefault}},
        {"moving an app takes it off the other outbounds' rules",
         {{{"language_server.exe"}, "direct"}},
         {kLan, "进程直连白名单 (direct): direct [language_server.exe]", kEdge,
          "Antigravity 全套件走代理: local-socks [Antigravity.exe,*antigravity*]", kDefault}},
        {"clear removes through the stars",
         {{{"antigravity", "language_server"}, "clear"}},
         {kLan, kEdge, kDefault}},
        {"apps already on the target outbound stay where they are",
         {{{"Antigravity.exe"}, "local-socks"}},
         {kLan, "Edge 浏览器走本地 SOCKS5 代理: local-socks [msedge.exe,edge.exe,Antigravity.exe]", kAnti, kDefault}},
    };
    for (const auto& c : cases) {
        auto rules = builtin_default_config().rules;
        for (const auto& s : c.steps) assign_applications(rules, s.apps, s.outbound);
        EXPECT_EQ(shape(rules), c.want) << c.what;
    }
}

// The bundled config.yaml ends with a rule that has no criteria and no
// "default" in its name: new rules still go in front of it, where they
// match.
TEST(AssignApplications, NewRulesGoInFrontOfARuleWithoutCriteria) {
    using proto::RuleConfig;
    // The LAN rule and the last one both go to "direct", but neither has applications, so a direct
    // assignment has to create the whitelist. The ads rule likewise is no place for a program sent
    // to "block", since it already has domains.
    const std::vector<RuleConfig> bundled = {
        {"浏览器走代理", Apps{"chromium"}, std::nullopt, std::nullopt, std::nullopt, "local-socks"},
        {"屏蔽广告域名", std::nullopt, std::nullopt, Apps{"ads.example.com"}, std::nullopt, "block"},
        {"局域网直连", std::nullopt, Apps{"10.0.0.0/8"}, std::nullopt, std::nullopt, "direct"},
        {"默认直连", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "direct"},
    };
    const std::string browsers = "浏览器走代理: local-socks [chromium]";
    const std::string ads = "屏蔽广告域名: block";
    const std::string lan = "局域网直连: direct";
    const std::string all = "默认直连: direct";
    struct Case {
        const char* what;
        std::vector<RuleConfig> rules;
        std::string outbound;
        std::vector<std::string> want;
    };
    // The whitelist follows the LAN rule unless that puts it behind a catch-all, where it would
    // not be reached. In the last case the order is catch-all, LAN: following LAN would give index
    // 2, so the rule goes to index 0 instead.
    const Case cases[] = {
        {"a tag without a rule", bundled, "block", {browsers, ads, lan, "进程代理分流 (block): block [appY]", all}},
        {"direct after the LAN rule", bundled, "direct", {browsers, ads, lan, "进程直连白名单 (direct): direct [appY]", all}},
        {"direct, the rule without criteria before the LAN rule",
         {bundled[3], bundled[2]},
         "direct",
         {"进程直连白名单 (direct): direct [appY]", all, lan}},
    };
    for (const auto& c : cases) {
        auto rules = c.rules;
        assign_applications(rules, Apps{"appY"}, c.outbound);
        EXPECT_EQ(shape(rules), c.want) << c.what;
    }
}

TEST(AssignApplications, StarEntryOfAnotherOutboundIsRemoved) {
    auto rules = builtin_default_config().rules;
    proto::RuleConfig stars;
    stars.name = "stars";
    // The second entry keeps the rule alive. With "*chrome*" alone the list would become empty,
    // the rule would be pruned and front() would be the LAN rule.
    stars.applications = Apps{"*chrome*", "keep.exe"};
    stars.outbound = "direct";
    rules.insert(rules.begin(), stars);
    assign_applications(rules, Apps{"chrome.exe"}, "local-socks");
    EXPECT_EQ(shape(rules).front(), "stars: direct [keep.exe]");
}

// An entry may name several programs ("chrome.exe;chromium" in the bundled
// config.yaml): the assignment takes the one named out of it and leaves the
// others there, so that the program really goes where it was sent.
TEST(AssignApplications, AValueOfASemicolonJoinedEntry) {
    using proto::RuleConfig;
    // The second entry holds three values: firefox.exe, firefox-esr with blanks around it, and an
    // empty one after the last semicolon.
    const std::vector<RuleConfig> bundled = {
        {"浏览器走代理", Apps{"chrome.exe;chromium", "firefox.exe; firefox-esr ;"}, std::nullopt, std::nullopt,
         std::nullopt, "local-socks"},
        {"局域网直连", std::nullopt, Apps{"10.0.0.0/8"}, std::nullopt, std::nullopt, "direct"},
        {"默认直连", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "direct"},
    };
    const std::string lan = "局域网直连: direct";
    const std::string all = "默认直连: direct";
    struct Case {
        const char* what;
        Apps apps;
        std::string outbound;
        std::vector<std::string> want;
    };
    // An entry is rewritten only when a value is taken out of it. Removing chromium from
    // "chrome.exe;chromium" leaves "chrome.exe", while the firefox entry keeps its blanks and last
    // semicolon; removing firefox-esr leaves "firefox.exe" without them. An entry that loses its
    // last value goes away, as when chromium and chrome are both named.
    const Case cases[] = {
        {"one value to direct",
         {"chromium"},
         "direct",
         {"浏览器走代理: local-socks [chrome.exe,firefox.exe; firefox-esr ;]", lan,
          "进程直连白名单 (direct): direct [chromium]", all}},
        {"the last value of an entry takes the entry",
         {"chromium", "chrome"},
         "default",
         {"浏览器走代理: local-socks [firefox.exe; firefox-esr ;]", lan, all}},
        {"blanks around a value, and an empty value, go with it",
         {"firefox-esr"},
         "clear",
         {"浏览器走代理: local-socks [chrome.exe;chromium,firefox.exe]", lan, all}},
        {"a value already there is not added again",
         {"chromium"},
         "local-socks",
         {"浏览器走代理: local-socks [chrome.exe;chromium,firefox.exe; firefox-esr ;]", lan, all}},
    };
    for (const auto& c : cases) {
        auto rules = bundled;
        assign_applications(rules, c.apps, c.outbound);
        EXPECT_EQ(shape(rules), c.want) << c.what;
        EXPECT_EQ(unapplied_assignment(rules, c.apps, c.outbound), std::nullopt) << c.what;
    }
}

// Whether the rules follow an assignment: a pattern that no name takes away
// still decides for the program, and that is reported rather than answered
// with success.
TEST(AssignApplications, APatternInFrontStillDecides) {
    using proto::RuleConfig;
    // Without its star the entry is "chrom", which does not equal chromium, so the assignment
    // leaves it in place; as a pattern it still covers chromium when the rules are applied.
    const RuleConfig pattern{"chromium 系", Apps{"chrom*"}, std::nullopt, std::nullopt, std::nullopt, "local-socks"};
    const RuleConfig browsers_on_443{"443", Apps{"chromium"}, std::nullopt, std::nullopt, Apps{"443"}, "block"};
    const RuleConfig lan{"局域网直连", std::nullopt, Apps{"10.0.0.0/8"}, std::nullopt, std::nullopt, "direct"};
    const RuleConfig all{"默认直连", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "direct"};
    // Only a rule that is reached first and has another outbound is reported. With {all, pattern}
    // the new nodeA rule goes in front of both, so the pattern is not reached; with the pattern's
    // own outbound the program already goes where it was sent.
    struct Case {
        const char* what;
        std::vector<RuleConfig> rules;
        std::string outbound;
        std::optional<std::string> deciding;  // the rule that keeps it, when one does
    } cases[] = {
        // The whitelist goes after the LAN rule, behind the pattern.
        {"a pattern in front of the whitelist", {pattern, lan, all}, "direct", "chromium 系"},
        {"a pattern in front, back to the default path", {pattern, all}, "clear", "chromium 系"},
        {"the pattern's own outbound", {pattern, all}, "local-socks", std::nullopt},
        {"a rule with a port decides only on that port", {browsers_on_443, all}, "direct", std::nullopt},
        {"a rule without criteria in front", {all, pattern}, "nodeA", std::nullopt},
    };
    for (const auto& c : cases) {
        auto rules = c.rules;
        assign_applications(rules, Apps{"Chromium"}, c.outbound);
        const auto unapplied = unapplied_assignment(rules, Apps{"Chromium"}, c.outbound);
        // Fatal, since the lines below dereference both values and may do so only when both are
        // present.
        ASSERT_EQ(unapplied.has_value(), c.deciding.has_value()) << c.what;
        if (!unapplied) continue;
        EXPECT_EQ(unapplied->app, "Chromium") << c.what;
        EXPECT_EQ(unapplied->rule, *c.deciding) << c.what;
        EXPECT_EQ(unapplied->outbound, "local-socks") << c.what;
    }
}

// Setting a preset adds its names to a rule for its outbound, and clearing takes them off the
// rules. Stars count there too: clearing ai_dev removes Antigravity.exe, language_server.exe and
// "*antigravity*", so that rule ends empty and is pruned. Setting and then clearing browser_collab
// does not restore the start, because the Edge rule loses the entries it had before.
TEST(RulePresets, ApplyAndClear) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, bool>> steps;  // id, clear
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"ai_dev joins the msedge rule, Antigravity.exe included",
         {{"ai_dev", false}},
         {kLan,
          "Edge 浏览器走本地 SOCKS5 代理: local-socks [msedge.exe,edge.exe,Cursor.exe,Code.exe,git.exe,python.exe,"
          "node.exe,docker.exe,Antigravity.exe,language_server.exe,cargo.exe,rustc.exe]",
          kAnti, kDefault}},
        {"clearing ai_dev empties and prunes the Antigravity rule",
         {{"ai_dev", true}},
         {kLan, kEdge, kDefault}},
        {"game_direct goes in front of Default, not after the LAN rule",
         {{"game_direct", false}},
         {kLan, kEdge, kAnti,
          "本地办公与低延迟直连白名单: direct [steam.exe,EpicGamesLauncher.exe,WeGame.exe,LeagueClient.exe,"
          "WeChat.exe,DingTalk.exe,WXWork.exe]",
          kDefault}},
        {"browser_collab then clear leaves the edge rule with edge.exe gone too",
         {{"browser_collab", false}, {"browser_collab", true}},
         {kLan, kAnti, kDefault}},
    };
    for (const auto& c : cases) {
        auto rules = builtin_default_config().rules;
        for (const auto& [id, clear] : c.steps) {
            const RulePreset* p = find_rule_preset(id);
            ASSERT_NE(p, nullptr) << id;
            apply_rule_preset(rules, *p, clear);
        }
        EXPECT_EQ(shape(rules), c.want) << c.what;
    }
    // Ids are compared with their case, and neither an unknown nor an empty id falls back to a
    // preset.
    EXPECT_EQ(find_rule_preset("AI_DEV"), nullptr);
    EXPECT_EQ(find_rule_preset(""), nullptr);
}

// Alone, game_direct makes a rule of its own in front of Default. When a direct whitelist exists,
// its names go there instead: steam.exe is already in it, so six of the seven are appended and the
// list stays at five rules.
TEST(RulePresets, GameDirectJoinsAnExistingDirectWhitelist) {
    auto rules = builtin_default_config().rules;
    assign_applications(rules, Apps{"steam.exe"}, "direct");
    apply_rule_preset(rules, *find_rule_preset("game_direct"), false);
    EXPECT_EQ(shape(rules)[1],
              "进程直连白名单 (direct): direct [steam.exe,EpicGamesLauncher.exe,WeGame.exe,LeagueClient.exe,"
              "WeChat.exe,DingTalk.exe,WXWork.exe]");
    EXPECT_EQ(rules.size(), 5u);
}

// A rule is pruned only if its application list is present and empty, the other lists are absent
// and it is no catch-all. The name keeps "Empty default", and an empty domain list is enough to
// keep the last rule, since presence is what counts.
TEST(PruneEmptyRules, OnlyPlainEmptyApplicationRulesThatAreNotCatchAll) {
    std::vector<proto::RuleConfig> rules(5);
    rules[0] = {"empty", Apps{}, std::nullopt, std::nullopt, std::nullopt, "x"};
    rules[1] = {"Empty default", Apps{}, std::nullopt, std::nullopt, std::nullopt, "x"};
    rules[2] = {"no list", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "x"};
    rules[3] = {"with ports", Apps{}, std::nullopt, std::nullopt, Apps{"443"}, "x"};
    rules[4] = {"with empty domains", Apps{}, std::nullopt, Apps{}, std::nullopt, "x"};
    prune_empty_rules(rules);
    std::vector<std::string> names;
    for (const auto& r : rules) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Empty default", "no list", "with ports", "with empty domains"}));
}

}  // namespace
}  // namespace corvanta::control

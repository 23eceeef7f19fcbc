// The bodies of the read routes built from scripted inputs: traffic
// statistics, the flow list, the process list and the diagnosis report.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/routes/diagnose_routes.hpp"
#include "control/routes/flow_routes.hpp"
#include "control/routes/traffic_routes.hpp"
#include "engine/connection_tracker.hpp"
#include "engine/fake_ip_pool.hpp"
#include "proto/config.hpp"
#include "proto/model.hpp"
#include "proxy/dispatcher.hpp"
#include "router/rule_engine.hpp"
#include "support/outbound_configs.hpp"

namespace corvanta::control {
namespace {

using nlohmann::json;
using Apps = std::vector<std::string>;

// Only the name, the applications and the outbound are set. Every other condition keeps its
// default, so tests that need a domain or an unknown key build or change the rule themselves.
proto::RuleConfig app_rule(std::string name, Apps apps, std::string outbound) {
    proto::RuleConfig r;
    r.name = std::move(name);
    r.applications = std::move(apps);
    r.outbound = std::move(outbound);
    return r;
}

// The result is unwrapped with value(), so pass only rules the engine accepts. Connections that no
// rule matches go to default_outbound, which is why several tests see "direct" without naming it
// in a rule.
std::shared_ptr<const router::RuleEngine> engine_of(std::vector<proto::RuleConfig> rules,
                                                    std::string default_outbound = "direct") {
    return router::RuleEngine::create(rules, std::move(default_outbound)).value();
}

// A live TCP connection; no owner when `process` is empty.
proto::FlowMeta conn(std::string process, std::uint16_t local_port, base::SocketAddr remote, std::uint32_t pid = 100) {
    proto::FlowMeta f;
    if (!process.empty()) f.process = proto::ProcessInfo{process, "/usr/bin/" + process, std::nullopt, pid};
    // The source address is the same for every connection, so two connections to one remote differ
    // only by local_port. Give each its own port, or the tracker cannot tell them apart.
    f.source = base::SocketAddr(base::Ipv4Addr(192, 0, 2, 1), local_port);
    f.target = remote;
    return f;
}

base::SocketAddr remote(std::uint8_t last, std::uint16_t port = 443) {
    return base::SocketAddr(base::Ipv4Addr(203, 0, 113, last), port);
}

// An application whose flows all went through `outbound`.
engine::AppTrafficSnapshot app(std::string name, std::uint64_t down, std::uint64_t up, std::uint64_t flows = 1,
                               std::string outbound = "direct") {
    // Worked out before the return, because the initializer list moves `outbound` away. The
    // engine's own predicate decides, so a tag such as "block" gives a row that is not proxied.
    // The last field is all or nothing: the whole of down + up for a proxied tag, otherwise 0.
    const bool proxied = engine::is_proxied_outbound(outbound);
    return {std::move(name), down, up, flows, proxied, std::move(outbound), proxied ? down + up : 0};
}

// The body for connections the engine never captured: the tracker is empty, so each live
// connection is judged by `rules` alone. The engine is a temporary that lives until the call has
// returned its text, so nothing may keep a reference to it.
json stats(const std::vector<proto::FlowMeta>& live, const std::vector<engine::AppTrafficSnapshot>& apps,
           std::vector<proto::RuleConfig> rules = {}) {
    const engine::ConnectionTracker nothing_captured;
    return json::parse(traffic_stats_body(live, *engine_of(std::move(rules)), nothing_captured, apps,
                                          std::vector<std::uint64_t>(16, 2)));
}

// The row whose name equals `process` exactly, or null. The pointer goes into `s` and ends with it
// or with an assignment to it. Only listed rows can be found, so a process cut from the top eight
// gives null too, and callers that dereference at once rely on the row being there.
const json* row_of(const json& s, std::string_view process) {
    for (const auto& r : s["top_processes"])
        if (r["process"] == process) return &r;
    return nullptr;
}

// With no traffic the ratio is 0.0, although the total it would be divided by is zero. The text is
// compared whole, so a new, renamed or reordered key fails here.
TEST(TrafficStats, EmptyIsAllZeroWithTheChartStillThere) {
    const std::string body =
        traffic_stats_body({}, *engine_of({}), engine::ConnectionTracker(), {}, std::vector<std::uint64_t>(16, 2));
    EXPECT_EQ(body,
              R"({"direct_total":"0 B","proxy_ratio":0.0,"proxy_total":"0 B","sparkline":[2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2],)"
              R"("top_processes":[],"total_all":"0 B","total_download":"0 B","total_upload":"0 B"})");
}

// Searched as text, because parsing into json sorts the keys and would hide their order. 1536
// bytes are 1.5 times 1024, hence "1.5 KB", and a lone row is its own largest, hence 100 percent.
TEST(TrafficStats, RowKeysInAscendingOrder) {
    const std::string body =
        traffic_stats_body({}, *engine_of({}), engine::ConnectionTracker(), {app("a.exe", 1536, 0)}, {});
    EXPECT_NE(body.find(R"({"connections":1,"is_proxy":false,"outbound":"direct","percent":100.0,"process":"a.exe",)"
                        R"("rx_bytes":1536,"rx_human":"1.5 KB","total_bytes":1536,"total_human":"1.5 KB",)"
                        R"("tx_bytes":0,"tx_human":"0 B"})"),
              std::string::npos)
        << body;
}

// The ratio is a percentage with one decimal. 1 of 3 bytes is 33.33 and becomes 33.3; 1 of 2000 is
// exactly 0.05, the half case, and must become 0.1 and not 0.0.
TEST(TrafficStats, RatiosRoundHalfAwayFromZero) {
    struct Case {
        std::uint64_t proxied, direct;
        double ratio;
    };
    for (const Case& c : {Case{1, 2, 33.3}, Case{1, 1999, 0.1}, Case{0, 10, 0.0}, Case{5, 0, 100.0}}) {
        auto s = stats({}, {app("p.exe", c.proxied, 0, 1, "proxy"), app("d.exe", c.direct, 0, 1, "direct")});
        EXPECT_EQ(s["proxy_ratio"].get<double>(), c.ratio) << c.proxied << "/" << c.direct;
    }
    // 700 down and 324 up make 1024 bytes, the smallest total shown in KB. With nothing proxied,
    // the direct total must be the whole.
    auto s = stats({}, {app("d.exe", 700, 324)});
    EXPECT_EQ(s["direct_total"], s["total_all"]);
    EXPECT_EQ(s["total_all"], "1.0 KB");
}

// Nine applications with 100 to 900 bytes and one with a single byte: the rows run from app9 down
// to app2, while app1 and tiny are dropped from the list but not from the totals.
TEST(TrafficStats, TopEightByTrafficTotalsCountEveryApplication) {
    std::vector<engine::AppTrafficSnapshot> apps;
    for (int i = 1; i <= 9; ++i) apps.push_back(app("app" + std::to_string(i) + ".exe", 100u * i, 0));
    apps.push_back(app("tiny.exe", 1, 0));  // below a hundredth of the largest
    auto s = stats({}, apps);
    ASSERT_EQ(s["top_processes"].size(), 8u);
    EXPECT_EQ(s["top_processes"][0]["process"], "app9.exe");
    EXPECT_EQ(s["top_processes"][0]["percent"].get<double>(), 100.0);
    // The eighth row is app2 with 200 of the largest row's 900 bytes, about 22.2 percent. The
    // percentage is relative to the largest row, not to the total, and is not rounded as the ratio
    // is.
    EXPECT_DOUBLE_EQ(s["top_processes"][7]["percent"].get<double>(), 200.0 / 900.0 * 100.0);
    EXPECT_EQ(s["total_download"], "4.4 KB");  // 4501 bytes: every row, the dropped ones too

    // Rows under one percent of the largest are shown as 5.0. 99 of 10000 bytes is 0.99 percent,
    // just under that limit, and a row with no bytes at all gets the same value.
    s = stats({}, {app("big.exe", 10000, 0), app("small.exe", 99, 0), app("zero.exe", 0, 0)});
    EXPECT_EQ((*row_of(s, "small.exe"))["percent"].get<double>(), 5.0);
    EXPECT_EQ((*row_of(s, "zero.exe"))["percent"].get<double>(), 5.0);
}

// Seven different names come together here, fewer than the eight rows listed, so none is cut and
// each row_of below finds its row. Adding two more names could drop one of them.
TEST(TrafficStats, LiveConnectionsMergeByExactNameLargerCountWins) {
    std::vector<proto::FlowMeta> live;
    for (std::uint16_t i = 0; i < 3; ++i) live.push_back(conn("few.exe", 1000 + i, remote(1)));
    for (std::uint16_t i = 0; i < 20; ++i) live.push_back(conn("many.exe", 2000 + i, remote(2)));
    live.push_back(conn("blocker.exe", 3000, remote(3)));
    live.push_back(conn("", 3001, remote(4)));
    live.push_back(conn("Few.exe", 3002, remote(5)));  // another name: case matters here
    const std::vector<proto::RuleConfig> rules = {app_rule("block it", {"blocker.exe"}, "block")};
    auto s = stats(live,
                   {app("few.exe", 10, 10, 12), app("many.exe", 5, 5, 12), app("table-block.exe", 1, 1, 1, "block"),
                    app("系统/其他", 3, 0, 2)},
                   rules);
    EXPECT_EQ((*row_of(s, "few.exe"))["connections"], 12);
    EXPECT_EQ((*row_of(s, "many.exe"))["connections"], 20);
    ASSERT_NE(row_of(s, "blocker.exe"), nullptr);
    EXPECT_EQ((*row_of(s, "blocker.exe"))["is_proxy"], true);  // live "block" counts as proxied
    // A process known only from its live connection gets a row with zero bytes, since bytes come
    // from the application table alone.
    EXPECT_EQ((*row_of(s, "blocker.exe"))["rx_bytes"], 0);
    EXPECT_EQ((*row_of(s, "table-block.exe"))["is_proxy"], false);  // the tracker's rule
    // The live connection without an owner is listed under a name without the slash, so it does
    // not merge with the table's own "系统/其他" row, and both are present.
    EXPECT_EQ((*row_of(s, "系统其他"))["connections"], 1);
    EXPECT_NE(row_of(s, "系统/其他"), nullptr);
    EXPECT_EQ((*row_of(s, "Few.exe"))["connections"], 1);
}

// --- flows ---

TEST(FlowList, HundredConnectionsAllObservedEightyListedProxiedFirst) {
    engine::ConnectionTracker tracker;
    engine::FakeIpPool pool;
    std::vector<proto::FlowMeta> live;
    for (std::uint16_t i = 0; i < 100; ++i) {
        // Every tenth connection, at i = 0, 10 and so on up to 90, belongs to curl, which makes
        // ten proxied ones. Ids count from 1 in list order, so these get 1, 11 and so on up to 91.
        live.push_back(conn(i % 10 == 0 ? "curl" : "other", static_cast<std::uint16_t>(40000 + i), remote(9)));
    }
    // One direct connection with traffic recorded by the engine.
    auto counted = tracker.register_flow(live[1].source, live[1].target.socket(), "other", "", "Default", "direct");
    // The flow was registered with the source and target of live[1], which is how the list finds
    // its counter. Bytes added after registration still count, because the list reads the counter
    // when it is built.
    counted.download->fetch_add(5000);
    auto rules = engine_of({app_rule("curl proxied", {"curl"}, "socks")});

    auto flows = json::parse(flow_list_body(live, *rules, tracker, pool));
    // Building the list records every connection in the tracker, also the twenty that do not fit
    // among the eighty listed.
    EXPECT_EQ(tracker.flow_table_size(), 100u);
    ASSERT_EQ(flows.size(), 80u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(flows[i]["outbound"], "socks") << i;
        EXPECT_EQ(flows[i]["id"], 1 + 10 * i) << i;  // equal keys keep list order
    }
    EXPECT_EQ(flows[10]["id"], 2);  // the direct flow with bytes leads the direct ones
    EXPECT_EQ(flows[10]["download_bytes"], 5000);
    EXPECT_EQ(flows[11]["id"], 3);
    EXPECT_EQ(flows[0]["state"], "ESTABLISHED");
    // A connection seen for the first time is listed with one second, not zero.
    EXPECT_EQ(flows[0]["duration_secs"], 1);
    EXPECT_EQ(flows[0]["rule_name"], "curl proxied");
    EXPECT_EQ(flows[0]["domain"], "203.0.113.9");
    EXPECT_EQ(flows[0]["remote_addr"], "203.0.113.9:443");
    EXPECT_EQ(flows[0]["path"], "/usr/bin/curl");
    EXPECT_EQ(flows[0]["protocol"], "TCP");
}

TEST(FlowList, FakeAddressRoutesByDomainButListsTheAddress) {
    engine::ConnectionTracker tracker;
    engine::FakeIpPool pool;
    // The pool now maps this address back to the domain, and that is the only link between the
    // connection below and the rule, which has no application or address condition.
    const auto fake = *pool.allocate("video.example");
    proto::RuleConfig by_domain;
    by_domain.name = "video";
    by_domain.domains = Apps{"video.example"};
    by_domain.outbound = "socks";
    const std::vector<proto::FlowMeta> live = {conn("", 5000, base::SocketAddr(fake, 443))};

    auto flows = json::parse(flow_list_body(live, *engine_of({by_domain}), tracker, pool));
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0]["domain"], "video.example");
    EXPECT_EQ(flows[0]["remote_addr"], base::SocketAddr(fake, 443).to_string());
    EXPECT_EQ(flows[0]["rule_name"], "video");
    // Without an owner the entry still has every field: pid 0, an empty path and the name with the
    // slash, unlike the row the statistics make for such a connection.
    EXPECT_EQ(flows[0]["pid"], 0);
    EXPECT_EQ(flows[0]["process"], "系统/其他");
    EXPECT_EQ(flows[0]["path"], "");

    // After the pool is cleared the tracker still remembers the domain; a new
    // connection shows its address.
    pool.clear();
    // The first call had to come before the clearing, since it is what made the tracker remember
    // the domain for port 5000. The connection from port 5001 has the same target but was never
    // seen while the pool knew the name.
    const std::vector<proto::FlowMeta> again = {live[0], conn("", 5001, base::SocketAddr(fake, 443))};
    flows = json::parse(flow_list_body(again, *engine_of({by_domain}), tracker, pool));
    EXPECT_EQ(flows[0]["domain"], "video.example");
    EXPECT_EQ(flows[1]["domain"], fake.to_string());
    // The remembered domain is only for display. With the pool empty the rule for video.example no
    // longer matches, so the default outbound applies even though the entry still shows the
    // domain.
    EXPECT_EQ(flows[0]["outbound"], "direct");  // routed by address now
}

// A captured connection keeps what the engine gave it after a rule edit
// (here a one-click assignment of its application to the proxy): the flow
// list and the statistics show its rule and outbound, and its bytes stay
// direct, while a connection the engine did not capture follows the rules
// as they are now.
TEST(FlowList, CapturedConnectionShowsWhatTheEngineGaveIt) {
    engine::ConnectionTracker tracker;
    engine::FakeIpPool pool;
    const proto::FlowMeta download = conn("fetch", 41000, remote(20));
    const proto::FlowMeta later = conn("fetch", 41001, remote(21));
    const proto::FlowMeta uncaptured = conn("fetch", 41002, remote(22));
    auto direct =
        tracker.register_flow(download.source, download.target.socket(), "fetch", "", "Default", "direct", "direct");
    direct.download->fetch_add(4000);
    // The connection's counter and its application's counter are separate, and both must be
    // raised: the flow list reads the first, the statistics read the second.
    direct.app->download_bytes.fetch_add(4000);
    // Assigned to the proxy: the next captured connection goes through it.
    auto assigned = engine_of({app_rule("assigned", {"fetch"}, "local-socks")});
    auto proxied =
        tracker.register_flow(later.source, later.target.socket(), "fetch", "", "assigned", "local-socks", "backup");
    proxied.upload->fetch_add(100);
    proxied.app->upload_bytes.fetch_add(100);
    // Bytes that went through a proxy are counted twice for the application, once by direction and
    // once here. Without this line the 100 bytes would appear as direct traffic.
    proxied.app->proxied_bytes.fetch_add(100);

    const auto flows = json::parse(flow_list_body({download, later, uncaptured}, *assigned, tracker, pool));
    ASSERT_EQ(flows.size(), 3u);
    // Looks entries up by id, because proxied connections are sorted to the front and positions no
    // longer match the input. Ids follow the input: 1 is the download, 2 the later connection, 3
    // the uncaptured one. A missing id gives null, so the comparisons fail instead of reading past
    // the end.
    const auto listed = [&flows](int id) {
        for (const auto& f : flows)
            if (f["id"] == id) return f;
        return json();
    };
    EXPECT_EQ(listed(1)["rule_name"], "Default");
    EXPECT_EQ(listed(1)["outbound"], "direct");
    EXPECT_EQ(listed(1)["download_bytes"], 4000);
    EXPECT_EQ(listed(1)["real_outbound"], "direct");
    // The rule's tag, and beside it the outbound that carried the connection.
    EXPECT_EQ(listed(2)["rule_name"], "assigned");
    EXPECT_EQ(listed(2)["outbound"], "local-socks");
    EXPECT_EQ(listed(2)["real_outbound"], "backup");
    EXPECT_EQ(listed(3)["rule_name"], "assigned");
    EXPECT_EQ(listed(3)["outbound"], "local-socks");
    EXPECT_TRUE(listed(3)["real_outbound"].is_null()) << "nothing of ours carried it";

    // The download's bytes stay direct; the statistics see the download as
    // the engine routed it.
    const auto apps = tracker.app_snapshots();
    const auto s = json::parse(traffic_stats_body({download}, *assigned, tracker, apps, {}));
    // The application has 4100 bytes, 100 of them proxied. The remaining 4000 are 3.9 KB of direct
    // traffic. The split comes from the proxied count, not from the row's outbound, which is
    // "direct" here.
    EXPECT_EQ(s["proxy_total"], "100 B");
    EXPECT_EQ(s["direct_total"], "3.9 KB");
    EXPECT_EQ((*row_of(s, "fetch"))["outbound"], "direct");
    EXPECT_EQ((*row_of(s, "fetch"))["is_proxy"], false);
}

// --- processes ---

TEST(AssignedAppMatches, NoTrimSubstringStars) {
    struct Case {
        const char* process;
        const char* entry;
        bool match;
    };
    // Case is ignored and containment is enough. It also holds in reverse for "edge.exe" inside
    // "msedge.exe", but not for "edge" inside "msedge". Stars are dropped, so "**" leaves nothing
    // and matches nothing, and a leading space counts as part of the entry.
    const Case cases[] = {
        {"telegram.exe", "Telegram.exe", true}, {"Code.exe", "code", true},       {"Code.exe", "*ode*", true},
        {"code.exe", "ode", true},              {"msedge.exe", "edge.exe", true}, {"edge.exe", "msedge.exe", true},
        {"msedge", "edge", true},               {"chrome.exe", " chrome.exe", false}, {"edge", "msedge", false},
        {"chromium.exe", "*chrom*", true},      {"x.exe", "**", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(assigned_app_matches(c.process, c.entry), c.match) << c.process << " / " << c.entry;
}

// Where the list's connections would really go, for outbounds of their own.
proxy::OutboundDispatcher outbounds(std::vector<proto::OutboundConfig> configured) {
    return proxy::OutboundDispatcher(configured, nullptr);
}

TEST(ProcessList, RunningThenOfflineRuleApplications) {
    const std::vector<proto::RuleConfig> rules = {
        app_rule("tg", {"Telegram.exe", "*telegram*"}, "socks"),
        app_rule("browsers", {"edge.exe", "Telegram.exe", "ghost.exe"}, "direct"),
        app_rule("again", {"ghost.exe", "msedge.exe"}, "other"),
    };
    const std::vector<proto::ProcessInfo> running = {{"msedge.exe", std::nullopt, std::nullopt, 7},
                                                     {"telegram.exe", "/opt/t\xff", std::nullopt, 8}};
    // Parsed as ordered_json, because the dumps below compare the key order of the body, which
    // plain json would sort.
    auto list = nlohmann::ordered_json::parse(
        process_list_body(running, *engine_of(rules, "socks"), rules, outbounds({testing::socks("socks", 1080)})));
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(e["name"]);
    // Running processes come first, then the rules' applications in rule order. Telegram.exe and
    // edge.exe get no offline entry while telegram.exe and msedge.exe run, the starred entry
    // stays, and ghost.exe, named by two rules, is listed once.
    EXPECT_EQ(names, (std::vector<std::string>{"msedge.exe", "telegram.exe", "*telegram*", "ghost.exe"}));

    // The two outbounds differ on purpose. The engine matches msedge.exe by the rule "again",
    // while the assignment matches loosely and finds edge.exe in the earlier rule "browsers". No
    // outbound is tagged "other", so the real one is the first proxy, "socks".
    EXPECT_EQ(list[0].dump(),
              R"({"pid":7,"name":"msedge.exe","path":"","is_proxy":true,"rule_name":"again","outbound":"other",)"
              R"("assigned_outbound":"direct","is_running":true,"real_outbound":"socks","blocked":false})");
    EXPECT_EQ(list[1]["rule_name"], "tg");
    // The byte 0xff is not valid UTF-8 and is replaced by U+FFFD, so one odd path cannot spoil the
    // whole list.
    EXPECT_EQ(list[1]["path"], "/opt/t\uFFFD");
    EXPECT_EQ(list[1]["assigned_outbound"], "socks");
    EXPECT_EQ(list[2].dump(),
              R"({"pid":0,"name":"*telegram*","path":"<离线预设规则>","is_proxy":true,"rule_name":"tg",)"
              R"("outbound":"socks","assigned_outbound":"socks","is_running":false,"real_outbound":"socks",)"
              R"("blocked":false})");
    EXPECT_EQ(list[3]["rule_name"], "browsers");
    EXPECT_EQ(list[3]["is_proxy"], false);

    // Without processes (an agent's node) only the rule applications remain;
    // a process without any rule has null.
    auto alone =
        json::parse(process_list_body({{"vim", std::nullopt, std::nullopt, 3}}, *engine_of({}), {}, outbounds({})));
    EXPECT_TRUE(alone[0]["assigned_outbound"].is_null());
    // The three rules hold seven entries. Telegram.exe and ghost.exe appear twice, which leaves
    // five, and edge.exe now has an entry of its own since no msedge.exe runs.
    EXPECT_EQ(json::parse(process_list_body({}, *engine_of(rules), rules, outbounds({}))).size(), 5u);
}

TEST(ProcessList, EntriesSplitAtSemicolonsAsTheRulesReadThem) {
    // One entry can name several programs. Each piece is trimmed and empty pieces are dropped, so
    // " firefox-esr ; ;curl " gives two names, not three.
    const std::vector<proto::RuleConfig> rules = {
        app_rule("browsers", {"chrome.exe;chromium", " firefox-esr ; ;curl "}, "local-socks"),
        app_rule("rest", {"vim"}, "direct"),
    };
    const std::vector<proto::ProcessInfo> running = {{"chromium", std::nullopt, std::nullopt, 7}};
    auto list = json::parse(process_list_body(running, *engine_of(rules), rules, outbounds({})));
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"chromium", "chrome.exe", "firefox-esr", "curl", "vim"}));
    // What the list shows is what the rules do with the program.
    EXPECT_EQ(list[0]["assigned_outbound"], "local-socks");
    EXPECT_EQ(list[0]["outbound"], "local-socks");
    EXPECT_EQ(list[2]["rule_name"], "browsers");
    EXPECT_EQ(list[4]["assigned_outbound"], "direct");
}

// A rule with a key the reader does not know decides nothing in the list,
// as it decides nothing in the engine: no assignment, no offline entry.
TEST(ProcessList, ASkippedRuleAssignsNothing) {
    auto skipped = app_rule("python 屏蔽", {"python3", "pip"}, "block");
    // One unknown key is enough to put the whole rule aside. The rule comes first and names
    // python3, so if it still counted, the process would be shown as blocked and pip would add a
    // second entry.
    skipped.unknown.push_back({proto::YamlNode{.text = "colour"}, proto::YamlNode{.text = "red"}, "name"});
    const std::vector<proto::RuleConfig> rules = {skipped, app_rule("py", {"python3"}, "socks")};
    auto list = json::parse(process_list_body({{"python3", std::nullopt, std::nullopt, 9}}, *engine_of(rules), rules, outbounds({})));
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["rule_name"], "py");
    EXPECT_EQ(list[0]["assigned_outbound"], "socks");
}

// Each entry names the outbound its connections would really go through and
// whether it blocks them: "local-socks" and a tag that is gone stand for the
// first proxy outbound, and a blocking outbound blocks whatever its tag.
TEST(ProcessList, RealOutboundAndBlocked) {
    const std::vector<proto::RuleConfig> rules = {
        app_rule("via alias", {"a.exe"}, "local-socks"), app_rule("typo", {"b.exe"}, "gone"),
        app_rule("blocked", {"c.exe"}, "block"),         app_rule("rejected", {"d.exe"}, "reject"),
        app_rule("direct", {"e.exe"}, "direct"),         app_rule("by name", {"f.exe"}, "main"),
    };
    // The order matters: "backup" stands before "main", so it is the first proxy outbound and the
    // one that "local-socks" and "gone" resolve to. No outbound is tagged "block", yet that tag
    // still blocks.
    std::vector<proto::OutboundConfig> configured = {
        {"direct", proto::OutboundProtocol::direct()}, testing::socks("backup", 1081),
        testing::socks("main", 1080), {"reject", proto::OutboundProtocol::block()}};
    struct Case {
        const char* name;
        json real;
        bool blocked;
        bool is_proxy;  // as specified: the tag is not "direct"
    };
    const Case cases[] = {
        {"a.exe", "backup", false, true}, {"b.exe", "backup", false, true}, {"c.exe", "block", true, true},
        {"d.exe", "reject", true, true},  {"e.exe", "direct", false, false}, {"f.exe", "main", false, true},
    };
    // Two of the six applications run, so the same expectations cover running and offline entries.
    // Running ones move to the front, which is why the check searches by name.
    const std::vector<proto::ProcessInfo> running = {{"a.exe", std::nullopt, std::nullopt, 1},
                                                     {"c.exe", std::nullopt, std::nullopt, 3}};
    // A failed ASSERT leaves only this lambda, not the test, so the part after the call runs in
    // either case.
    auto check = [&](const json& list) {
        ASSERT_EQ(list.size(), std::size(cases));
        for (const auto& c : cases) {
            const auto entry = std::find_if(list.begin(), list.end(), [&](const json& e) { return e["name"] == c.name; });
            ASSERT_NE(entry, list.end()) << c.name;
            EXPECT_EQ((*entry)["real_outbound"], c.real) << c.name;
            EXPECT_EQ((*entry)["blocked"], c.blocked) << c.name;
            EXPECT_EQ((*entry)["is_proxy"], c.is_proxy) << c.name;
        }
    };
    check(json::parse(process_list_body(running, *engine_of(rules), rules, outbounds(configured))));

    // Without a proxy outbound the alias and the stray tag go nowhere.
    configured.erase(configured.begin() + 1, configured.begin() + 3);
    // Both proxies are erased, leaving "direct" and "reject". No process runs, so the entries
    // follow the rules: 0 is a.exe with the alias, 1 is b.exe with the stray tag. Having no
    // outbound is not the same as being blocked.
    const auto list = json::parse(process_list_body({}, *engine_of(rules), rules, outbounds(configured)));
    EXPECT_TRUE(list[0]["real_outbound"].is_null());
    EXPECT_TRUE(list[1]["real_outbound"].is_null());
    EXPECT_EQ(list[0]["blocked"], false);
}

// --- diagnosis ---

TEST(DiagnoseReport, ScoresAndTexts) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        DiagnoseFacts facts;
        int score;
        const char* overall;
    };
    // Scores move in steps of 20 over five items. Three pool mappings lift the idle 40 to 60,
    // while a card index alone adds nothing as long as the adapter is down. With the adapter up, a
    // missing index costs 20. 80 still rates "excellent", 60 is "warning" and 40 is "error".
    const Case cases[] = {
        {"compatibility mode, node reachable", {"local-socks", "127.0.0.1:10808", false, true, 0, 12340us, 0, "", 0},
         100, "excellent"},
        {"adapter up without a card index", {"n", "h:1", true, false, 0, 1ms, 0, "10.255.0.2/24", 1500}, 80,
         "excellent"},
        {"nothing running, node down", {"default", "127.0.0.1:10808", false, false, 0, std::nullopt, 0, "", 0}, 40,
         "error"},
        {"pool mappings while down", {"n", "h:1", false, false, 3, std::nullopt, 0, "", 0}, 60, "warning"},
        {"card published", {"n", "h:1", false, false, 0, std::nullopt, 7, "", 0}, 40, "error"},
    };
    for (const auto& c : cases) {
        auto r = json::parse(diagnose_report(c.facts));
        EXPECT_EQ(r["score"], c.score) << c.what;
        EXPECT_EQ(r["overall"], c.overall) << c.what;
        // The title depends on a full score alone, so a report of 80 is rated "excellent" and
        // still has the title that speaks of items not ready.
        EXPECT_EQ(r["title"], c.score == 100 ? "系统网络与分流链路状态极佳" : "检测到部分网络项目存在延迟或待就绪")
            << c.what;
        EXPECT_EQ(r["items"].size(), 5u);
    }
    const std::string body = diagnose_report(cases[0].facts);
    // The raw string needs its own delimiter, because the name ends in a parenthesis followed by a
    // quote, which would close a plain one. 12340 microseconds are shown as 12.3 ms both in the
    // text and as the number.
    EXPECT_NE(body.find(R"j({"detail":"节点【local-socks】(127.0.0.1:10808) 握手成功，时延 12.3 ms","latency_ms":12.3,)j"
                        R"j("name":"主力出口节点链路 (local-socks)","pass":true,"tag":"出口层"})j"),
              std::string::npos)
        << body;
    EXPECT_TRUE(body.starts_with(R"({"active_proxy":"127.0.0.1:10808","items":[{"detail":)")) << body;
    auto down = json::parse(diagnose_report(cases[2].facts));
    // Without a measured latency the field is 999.0 and not null, so readers must take "pass" or
    // the text, not the number, as the sign of a node that is down.
    EXPECT_EQ(down["items"][3]["latency_ms"].get<double>(), 999.0);
    EXPECT_EQ(down["items"][3]["detail"], "节点【default】(127.0.0.1:10808) 握手超时，建议检查该上游节点");
    EXPECT_EQ(down["items"][3]["name"], "主力出口节点链路 (default)");
    // Items are found by position: 0 is the adapter, 2 the address pool, 3 the node and 4 the
    // outgoing card. Reordering the report breaks these checks.
    EXPECT_EQ(json::parse(diagnose_report(cases[3].facts))["items"][2]["detail"],
              "Fake-IP 地址池就绪（当前映射 3 个域名），需启用 TUN 虚拟网卡以接管全局 DNS。");
    EXPECT_EQ(json::parse(diagnose_report(cases[4].facts))["items"][4]["detail"],
              "已锁定物理出口网卡索引 (IfIndex=7)，私网回环与直连 UDP DNS 防环路保护已开启。");
    // The adapter is named as the capture set it up.
    EXPECT_EQ(json::parse(diagnose_report({"n", "h:1", true, true, 0, 1ms, 7, "10.255.0.2/24", 1400}))["items"][0]["detail"],
              "Wintun 核心驱动已就绪，虚拟网卡 (10.255.0.2/24, MTU 1400) 实时接管中。");
}

}  // namespace
}  // namespace corvanta::control

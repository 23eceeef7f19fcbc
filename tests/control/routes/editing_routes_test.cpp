// The routes that edit the configuration, and the failover and hub routes,
// over real loopback connections: replies byte for byte, the rule list and
// outbounds afterwards, the file that follows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/snapshot_slot.hpp"
#include "engine/runtime.hpp"
#include "proxy/direct_resolver.hpp"
#include "proxy/dispatcher.hpp"
#include "control/server/http_replies.hpp"
#include "health/failover_manager.hpp"
#include "proto/config_file.hpp"
#include "router/rule_engine.hpp"
#include "control/server_fixture.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/loopback_peers.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::get_request;
using testing::post_request;
using testing::reply_body;

// Compares up to three views of one change: the HTTP reply, the rule engine's live snapshot and
// the configuration file loaded anew from disk. A test first writes the files the server should
// find at startup, then calls start once, and only then uses the request helpers, because server
// is null until that point. A file written after start counts as an edit from outside, which the
// next API edit has to take up or refuse. The folder is declared before the server, so it outlives
// it on destruction.
class EditingRoutes : public ::testing::Test {
protected:
    // Replaces probe_limits in whatever options the caller passes, so a test cannot set its own
    // through them. The 1500 ms reply limit is the 1.5 seconds quoted in the probe messages that
    // ProbesAgainstRealPeers compares.
    void start(ApiServer::Options options = {}) {
        // Far above what a loopback peer needs; only silent peers wait out
        // the reply limit.
        options.probe_limits = {5000ms, 1500ms};
        server = std::make_unique<testing::RunningServer>(dir.path(), std::move(options));
    }
    // Drops the reply head. A test that cares about the status line calls exchange or raw_post
    // instead.
    std::string get(std::string_view path) { return reply_body(exchange(server->port(), get_request(path))); }
    std::string post(std::string_view path, std::string_view body) {
        return reply_body(exchange(server->port(), post_request(path, body)));
    }
    // Keeps the head, which comparisons with kNotFound need: that constant is a whole reply, not
    // just a body.
    std::string raw_post(std::string_view path, std::string_view body) {
        return exchange(server->port(), post_request(path, body));
    }
    // The request has no body and no Content-Length; the index to delete travels in the query
    // string.
    std::string del(std::string_view path) {
        return reply_body(exchange(server->port(), "DELETE " + std::string(path) + " HTTP/1.1\r\n\r\n"));
    }
    // Reads the rules the running engine uses, not the file. Set against saved_rule_names it shows
    // whether the live state and the saved state agree.
    std::vector<std::string> rule_names() {
        std::vector<std::string> names;
        for (const auto& r : server->server().rule_engine()->load()->rules()) names.push_back(r.name);
        return names;
    }
    // Loads the file again on every call, so two calls around an edit see the state before and
    // after it. A load failure is recorded without stopping the test, since ASSERT cannot be used
    // in a function that returns a value, and the caller goes on with an empty configuration.
    proto::CorvantaConfig saved() {
        auto c = proto::load_config_file(dir.path() / "config.yaml");
        EXPECT_TRUE(c) << c.error().report();
        return c ? *c : proto::CorvantaConfig{};
    }
    std::vector<std::string> saved_rule_names() {
        std::vector<std::string> names;
        for (const auto& r : saved().rules) names.push_back(r.name);
        return names;
    }
    // The order of the tags matters as much as the tags: making a node the primary shows as a swap
    // of places in this list.
    std::vector<std::string> saved_outbounds() {
        std::vector<std::string> tags;
        for (const auto& o : saved().outbounds) tags.push_back(o.tag);
        return tags;
    }

    testing::TempFolder dir;
    std::unique_ptr<testing::RunningServer> server;
};

// Replies are compared as text, so key order counts. The rule save, delete, reorder and assign
// routes put success first, while the preset and proxy edit routes put message first.
const std::string kRuleSaved = R"({"success":true,"message":"分流规则已更新并实时生效"})";
const std::string kRuleDeleted = R"({"success":true,"message":"规则已删除"})";
const std::string kDeleteRefused = R"({"success":false,"message":"无法删除兜底规则或索引无效"})";
const std::string kNotFound(kNotFoundReply);

TEST_F(EditingRoutes, RuleListSaveDeleteReorder) {
    start();
    // The query is ignored when the list is read, and the GET of /api/rules/assign below returns
    // the same list. Posting to /api/rules with a query is not accepted, as checked further down.
    const std::string list = get("/api/rules?x=1");
    EXPECT_TRUE(list.starts_with(R"([{"name":"Local & LAN Direct","applications":null,"target_ips":["127.0.0.0/8",)"))
        << list;
    EXPECT_TRUE(list.ends_with(R"({"name":"Default","applications":null,"target_ips":null,"domains":null,)"
                               R"("ports":null,"outbound":"direct"}])"))
        << list;
    EXPECT_EQ(get("/api/rules/assign"), list);
    // Reading the rules writes nothing: without a configuration file the server runs on built-in
    // rules, and the file appears with the first edit.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.yaml"));

    // Without an index the rule is inserted rather than replacing one, and it goes in front of the
    // catch-all. Behind Default it would never be reached, so the four built-in rules become five
    // with "new" at index 3.
    EXPECT_EQ(post("/api/rules", R"({"rule":{"name":"new","domains":["a.test"],"outbound":"direct"}})"), kRuleSaved);
    const std::vector<std::string> five = {"Local & LAN Direct", "Edge 浏览器走本地 SOCKS5 代理",
                                           "Antigravity 全套件走代理", "new", "Default"};
    EXPECT_EQ(rule_names(), five);
    EXPECT_EQ(saved_rule_names(), five);

    // With an index the rule there is replaced. The array form gives the fields in the order the
    // list prints them: name, applications, target_ips, domains, ports, outbound.
    EXPECT_EQ(post("/api/rules", R"({"index":0,"rule":["lan",null,["10.0.0.0/8"],null,null,"direct"]})"), kRuleSaved);
    EXPECT_EQ(rule_names().front(), "lan");
    // Past the end: refused, nothing changed or saved.
    std::filesystem::remove(dir.path() / "config.yaml");
    // Five rules have indexes 0 to 4, so 5 is the first one past the end. The file was removed
    // just before, so any save at all would bring it back and be noticed.
    EXPECT_EQ(post("/api/rules", R"({"index":5,"rule":{"name":"lost","outbound":"direct"}})"),
              R"({"success":false,"message":"规则索引无效"})");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.yaml"));
    using namespace std::string_literals;
    // The s suffix keeps the bytes behind the NUL in the last case. Built from a plain character
    // pointer, that string would end at the NUL and be a well-formed body.
    for (const std::string& bad : {"not-json"s, R"({"index":-1,"rule":{"name":"x","outbound":"d"}})"s,
                                  R"({"rule":{"name":"x"}})"s, "{\"rule\":{\"name\":\"x\",\"outbound\":\"d\"}}\0x"s}) {
        EXPECT_EQ(raw_post("/api/rules", bad), kNotFound) << bad;
    }
    EXPECT_EQ(raw_post("/api/rules?x=1", R"({"rule":{"name":"x","outbound":"d"}})"), kNotFound);

    // The index is missing, empty, negative, followed by a letter, led by an encoded space, too
    // large for an integer, one past the end, or under another key. Index 4 is in range but names
    // Default, the catch-all, which may not be deleted.
    for (const char* refused : {"/api/rules", "/api/rules?index=", "/api/rules?index=-1", "/api/rules?index=1a",
                                "/api/rules?index=%201", "/api/rules?index=99999999999999999999999",
                                "/api/rules?index=5", "/api/rules?index=4", "/api/rules?idx=1"}) {
        EXPECT_EQ(del(refused), kDeleteRefused) << refused;
    }
    // A leading plus sign is accepted, so +3 is read as 3.
    EXPECT_EQ(del("/api/rules?index=+3"), kRuleDeleted);  // "new"
    EXPECT_EQ(rule_names().size(), 4u);
    EXPECT_EQ(saved_rule_names().size(), 4u);

    // The rule is taken out and put back at the target: lan, Edge, Antigravity, Default becomes
    // Edge, Antigravity, Default, lan. The catch-all may therefore end up in front of another
    // rule.
    EXPECT_EQ(post("/api/rules/reorder", R"({"from_index":0,"to_index":3})"), R"({"success":true})");
    EXPECT_EQ(rule_names().back(), "lan");
    EXPECT_EQ(saved_rule_names().back(), "lan");
    EXPECT_EQ(del("/api/rules?index=3"), kRuleDeleted);  // the last rule, not a catch-all
    // Three rules are left after the delete, so a target of 3 is out of range. This route answers
    // that with the not-found reply instead of a JSON failure.
    EXPECT_EQ(raw_post("/api/rules/reorder", R"({"from_index":0,"to_index":3})"), kNotFound);
    // Moving a rule onto its own place counts as success. The body may also be an array, from and
    // then to.
    EXPECT_EQ(post("/api/rules/reorder", R"([0,0])"), R"({"success":true})");
}

TEST_F(EditingRoutes, AssignAndPresetReplies) {
    start();
    // No rule for directly routed programs exists yet, so one is created. It lands at index 1,
    // behind the LAN rule and ahead of the proxy rules.
    EXPECT_EQ(post("/api/rules/assign", R"({"apps":["steam.exe"],"outbound":"direct"})"),
              R"({"success":true,"message":"已更新 1 个应用的分流策略为【direct】。"})");
    EXPECT_EQ(rule_names()[1], "进程直连白名单 (direct)");
    // The word clear is not an outbound tag: it drops the assignment, and the reply calls it the
    // global default. The count is the number of programs in the request, so a and b give 2
    // although neither had a rule.
    EXPECT_EQ(post("/api/rules/assign", R"({"apps":["a","b"],"outbound":"clear"})"),
              R"({"success":true,"message":"已更新 2 个应用的分流策略为【全局默认】。"})");
    // The label is the client's text: a quote, a backslash or a control
    // character in it comes back escaped, the reply still one JSON object.
    EXPECT_EQ(post("/api/rules/assign", R"({"apps":[],"outbound":"x\"y\\z\u0001"})"),
              R"({"success":true,"message":"已更新 0 个应用的分流策略为【x\"y\\z\u0001】。"})");
    EXPECT_EQ(raw_post("/api/rules/assign", R"({"apps":["a"]})"), kNotFound);

    EXPECT_EQ(post("/api/rules/preset", R"({"preset_id":"game_direct","action":"apply"})"),
              R"({"message":"已成功应用【本地办公与低延迟直连白名单】分流预设方案","success":true})");
    auto rules = saved().rules;
    ASSERT_GE(rules.size(), 2u);
    EXPECT_EQ(rules[1].name, "进程直连白名单 (direct)");  // steam.exe was already there: joined
    // Seven programs in one rule: the preset extends the rule that the assignment of steam.exe
    // made, and does not add a second one beside it.
    EXPECT_EQ(rules[1].applications->size(), 7u);
    EXPECT_EQ(post("/api/rules/preset", R"({"preset_id":"game_direct","action":"clear"})"),
              R"({"message":"已清除【本地办公与低延迟直连白名单】预设规则，相关应用已恢复默认直连","success":true})");
    // Four is the number of rules the server began with, so the direct rule does not stay behind
    // empty. That includes steam.exe, which was assigned before the preset was applied.
    EXPECT_EQ(saved().rules.size(), 4u);
    // Preset ids are case-sensitive: ai_dev is known, as a later test uses it, and AI_DEV is not.
    // The action may be left out, but the preset_id may not, as the next check shows.
    EXPECT_EQ(post("/api/rules/preset", R"({"preset_id":"AI_DEV"})"),
              R"({"message":"未知预设模板 ID","success":false})");
    EXPECT_EQ(raw_post("/api/rules/preset", R"({"action":"clear"})"), kNotFound);
}

// The bundled config.yaml names two programs in one entry: one of them sent
// direct really goes direct; a pattern that no name takes away would still
// decide, and that is refused rather than answered with success.
TEST_F(EditingRoutes, AssignmentsTheRulesFollow) {
    dir.write("config.yaml", R"(tun: {}
dns: {}
outbounds:
  - tag: direct
    protocol: {type: Direct}
rules:
  - {name: 浏览器走代理, applications: ["chrome.exe;chromium"], outbound: local-socks}
  - {name: 编辑器, applications: ["code*"], outbound: local-socks}
  - {name: 局域网直连, target_ips: [10.0.0.0/8], outbound: direct}
  - {name: 默认直连, outbound: direct}
)");
    start();
    EXPECT_EQ(post("/api/rules/assign", R"({"apps":["chromium"],"outbound":"direct"})"),
              R"({"success":true,"message":"已更新 1 个应用的分流策略为【direct】。"})");
    auto rules = saved().rules;
    ASSERT_EQ(rules.size(), 5u);
    // The entry held two names separated by a semicolon, and only the assigned one is taken out.
    // Had chromium stayed there, this first rule would match it before the new direct rule at
    // index 3 was reached.
    EXPECT_EQ(rules[0].applications, std::vector<std::string>{"chrome.exe"});
    // The new rule stands behind the LAN rule at index 2 and directly in front of the catch-all,
    // now at index 4.
    EXPECT_EQ(rules[3].name, "进程直连白名单 (direct)");

    const auto before = saved().rules;
    // The pattern code* also matches code-oss and stands earlier than a new rule would. Taking one
    // name out of a pattern is not possible, so the edit is refused, and the message names the
    // rule and the outbound that still decide.
    EXPECT_EQ(post("/api/rules/assign", R"({"apps":["code-oss"],"outbound":"direct"})"),
              R"({"success":false,"message":"应用 [code-oss] 仍由规则 [编辑器] 发往 [local-socks]，分流策略未更改，请先编辑该规则"})");
    // The refusal must leave the file and the live engine alike; the next check covers the engine
    // by its rule count.
    EXPECT_EQ(saved().rules, before);
    EXPECT_EQ(server->server().rule_engine()->load()->rules().size(), before.size());
}

// What the service does not know survives its edits where it stood: a
// misspelt `aplications` (whose rule is skipped: no catch-all, left alone by
// assignments), a note on an outbound, a key its protocol does not read and
// one at the top level. The skipped rule is not replaced through the API
// either: the refusal names the key and its line.
TEST_F(EditingRoutes, KeysItDoesNotKnowSurviveEveryEdit) {
    const std::string original = R"(tun: {}
dns: {}
outbounds:
  - tag: local-socks
    note: office proxy
    protocol: {type: Socks5, server: 127.0.0.1, port: 1080, weight: 2}
rules:
  - name: python 屏蔽
    aplications: [python3*]
    outbound: block
  - name: 默认直连
    outbound: direct
theme_hint: dark
)";
    dir.write("config.yaml", original);
    start();
    EXPECT_EQ(post("/api/rules/assign", R"({"apps":["python3"],"outbound":"local-socks"})"),
              R"({"success":true,"message":"已更新 1 个应用的分流策略为【local-socks】。"})");
    EXPECT_EQ(post("/api/proxies/save", R"({"tag":"local-socks","server":"127.0.0.1","port":1081})"),
              R"({"message":"节点【local-socks】配置已保存并实时生效。","success":true})");
    // Read as raw text, because the test is about where the unknown keys stand, which the loaded
    // configuration would not show.
    const std::string text = dir.read("config.yaml");
    for (const char* kept : {"\n    note: office proxy\n", "\n      port: 1081\n      weight: 2\n",
                             "  - name: python 屏蔽\n    aplications: [python3*]\n", "\ntheme_hint: dark\n"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    // The new rule went in front of the catch-all, not behind the skipped
    // rule as if that one matched everything; python3 now goes by it.
    EXPECT_EQ(saved_rule_names(), (std::vector<std::string>{"python 屏蔽", "进程代理分流 (local-socks)", "默认直连"}));
    EXPECT_EQ(rule_names(), saved_rule_names());

    const std::string before = dir.read("config.yaml");
    EXPECT_EQ(post("/api/rules", R"({"index":0,"rule":{"name":"python 屏蔽","outbound":"block"}})"),
              R"({"success":false,"message":"规则 [python 屏蔽] 含有无法识别的键 `aplications` (第 28 行)，)"
              R"(已被跳过: 请先在 config.yaml 中更正或删除该键，本次更改未执行"})")
        << before;
    EXPECT_EQ(dir.read("config.yaml"), before);
}

TEST_F(EditingRoutes, FailedSaveSaysTheChangeIsLiveButNotWritten) {
    // A folder in the file's place, to be kept as "config.yaml.bad" where a
    // folder that is not empty already stands, makes every save fail, root
    // or not.
    for (const char* folder : {"config.yaml", "config.yaml.bad"}) {
        std::filesystem::create_directory(dir.path() / folder);
        dir.write(std::string(folder) + "/keep", "");
    }
    // The server starts even though the folder in the file's place cannot be read, and runs on its
    // built-in rules.
    start();
    const auto rule = post("/api/rules", R"({"rule":{"name":"kept","outbound":"direct"}})");
    EXPECT_TRUE(rule.starts_with(R"({"success":false,"message":"更改已实时生效，但未能写入 config.yaml: )")) << rule;
    // The reply says success is false, yet the rule is in force: index 3, directly in front of the
    // catch-all of the built-in rules.
    EXPECT_EQ(rule_names()[3], "kept");

    const auto node = post("/api/proxies/save", R"({"tag":"n","server":"127.0.0.1","port":1})");
    EXPECT_TRUE(node.starts_with(R"({"message":"更改已实时生效，但未能写入 config.yaml: )")) << node;
    // The proxy and preset routes put success last, so the failure is checked at the end of the
    // reply, behind an error text that depends on the system.
    EXPECT_TRUE(node.ends_with(R"(","success":false})")) << node;
    const auto preset = post("/api/rules/preset", R"({"preset_id":"ai_dev"})");
    EXPECT_TRUE(preset.ends_with(R"(","success":false})")) << preset;
    const auto assign = post("/api/rules/assign", R"({"apps":["a.exe"],"outbound":"direct"})");
    EXPECT_TRUE(assign.starts_with(R"({"success":false,"message":"更改已实时生效，但未能写入 config.yaml: )")) << assign;
    // The failed saves have not moved, replaced or removed the folder.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "config.yaml"));
}

// A configuration as a user writes it by hand.
const char* kHandConfigOtherTag = R"(tun: {}
dns: {}
outbounds:
  - tag: wrong
    protocol: {type: Socks5, server: 192.0.2.9, port: 1080}
rules: []
)";
// The rules must stay the last section and the text must end in a line break, because tests append
// list items straight to it. One test also finds the place for another outbound by the first
// "rules:" in the text, so that word may not appear earlier.
const char* kHandConfig = R"(# my proxies
tun: {}
dns: {}
outbounds:
  - tag: local-socks
    protocol: {type: Socks5, server: 127.0.0.1, port: 1080}
  - tag: direct
    protocol: {type: Direct}
rules:
  - name: Default
    outbound: direct
)";

TEST_F(EditingRoutes, HandEditsOfTheFileAreTakenUpNotOverwritten) {
    dir.write("config.yaml", kHandConfig);
    start();
    testing::LogCapture logs;
    // Edited while the service runs: an outbound and a rule added.
    std::string edited = kHandConfig;
    // Overwrites the six characters of "rules:" with the new outbound followed by "rules:" again,
    // so the entry becomes the last one in the outbounds list.
    edited.replace(edited.find("rules:"), 6,
                   "  - tag: office\n    protocol: {type: Http, server: 198.51.100.3, port: 3128}\nrules:");
    dir.write("config.yaml", edited + "  - name: hand rule\n    applications: [vim]\n    outbound: direct\n");

    EXPECT_EQ(post("/api/rules/assign", R"({"apps":["chromium"],"outbound":"local-socks"})"),
              R"({"success":true,"message":"已更新 1 个应用的分流策略为【local-socks】。"})");
    // The assigned rule goes in front of the catch-all, and the rule written by hand keeps its
    // place behind it. Edits from outside are taken as they stand and are not sorted.
    EXPECT_EQ(saved_rule_names(), (std::vector<std::string>{"进程代理分流 (local-socks)", "Default", "hand rule"}));
    EXPECT_EQ(rule_names(), saved_rule_names());
    EXPECT_EQ(saved_outbounds(), (std::vector<std::string>{"local-socks", "direct", "office"}));
    // Taken up as a reload from the tray would: the node list follows.
    EXPECT_NE(get("/api/proxies/list").find(R"("tag":"office","server":"198.51.100.3")"), std::string::npos);
    EXPECT_TRUE(logs.contains("corvanta_core::api_server", spdlog::level::warn,
                              "配置文件 " + (dir.path() / "config.yaml").string() +
                                  " 已在外部被修改，本次更改应用于文件中的当前配置"))
        << ::testing::PrintToString(logs.records());
    // Drops the warning just checked, so that the emptiness check below speaks for the reorder
    // alone.
    logs.clear();
    // What the API wrote itself is no hand edit.
    EXPECT_EQ(post("/api/rules/reorder", "[0,0]"), R"({"success":true})");
    EXPECT_TRUE(logs.records("corvanta_core::api_server").empty());
}

// Rules appended by hand, one line each, while the API edits the rules: the
// API's read, change and rename never drop an append that lands in
// between, and no API edit is lost either.
TEST_F(EditingRoutes, HandAppendsBesideApiEditsAreAllKept) {
    dir.write("config.yaml", kHandConfig);
    start();
    // Makes the API write the file once, so that the lines appended below can follow the layout it
    // writes and not the layout of kHandConfig.
    ASSERT_EQ(post("/api/rules", R"({"rule":{"name":"api-0","outbound":"direct"}})"), kRuleSaved);
    // Appended as the file is now laid out.
    const std::string text = dir.read("config.yaml");
    const auto item = text.find("- name: api-0");
    ASSERT_NE(item, std::string::npos) << text;
    // Finds the start of the line and takes what stands before the dash as the indent: for "  -
    // name: api-0" that is two spaces. An item at another depth would not belong to the same YAML
    // list.
    const auto line = text.rfind('\n', item) + 1;
    const std::string indent = text.substr(line, item - line);

    constexpr int kRules = 200;
    std::thread hand([&] {
        for (int i = 0; i < kRules; ++i) {
            // The file is opened by path and closed again for every line. A stream held open would
            // go on writing to the old file once the API had renamed a new one into its place, and
            // its lines would be lost.
            std::ofstream(dir.path() / "config.yaml", std::ios::app)
                << indent << "- {name: hand-" << i << ", applications: [hand-" << i << ".exe], outbound: direct}\n";
            std::this_thread::sleep_for(2ms);
        }
    });
    // Edits run on this thread while the other one appends. Their replies are collected and
    // compared as a whole after the join, so one refused edit shows with its text.
    std::vector<std::string> replies;
    for (int i = 1; i <= kRules; ++i)
        replies.push_back(post("/api/rules", fmt::format(R"({{"rule":{{"name":"api-{}","outbound":"direct"}}}})", i)));
    // All appends have to be finished before the file is read, or a late line would look like a
    // lost one.
    hand.join();
    EXPECT_EQ(replies, std::vector<std::string>(kRules, kRuleSaved));

    const auto names = saved_rule_names();
    const std::set<std::string> kept(names.begin(), names.end());
    std::vector<std::string> lost;
    for (int i = 0; i < kRules; ++i) {
        // The two counters are one apart: the appended rules run from 0 to 199 and those of the
        // loop from 1 to 200, so i is paired with i + 1. The rule api-0 came before the race and
        // is not checked.
        for (const auto& name : {fmt::format("hand-{}", i), fmt::format("api-{}", i + 1)})
            if (!kept.count(name)) lost.push_back(name);
    }
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(lost.empty()) << lost.size() << " lost, the first " << lost.front();
}

// An editor that writes the file in two halves a few milliseconds apart,
// with an API edit arriving in between: the half file is never taken up, so
// the editor's whole text and the API's rule both stand.
TEST_F(EditingRoutes, AHalfWrittenFileIsNeverTakenUp) {
    dir.write("config.yaml", kHandConfig);
    start();
    // The moment at which the request meets the half file varies, so the race is run twenty times.
    // The round number in the names keeps a rule from an earlier round from passing for one of
    // this round.
    for (int round = 0; round < 20; ++round) {
        const std::string first = fmt::format("  - name: editor-{}-a\n    outbound: direct\n", round);
        const std::string second = fmt::format("  - name: editor-{}-b\n    outbound: direct\n", round);
        std::string reply;
        {
            // Truncates the file, so the rules of earlier rounds are gone at the start of each one
            // and the editor's text is the whole new content.
            std::ofstream editor(dir.path() / "config.yaml", std::ios::trunc);
            // This half is a complete, loadable configuration by itself. A parse error therefore
            // cannot give away that more is coming, which is what makes the case hard. The flush
            // puts it on disk before the request starts.
            editor << kHandConfig << first << std::flush;
            std::thread api([&] {
                reply = post("/api/rules", fmt::format(R"({{"rule":{{"name":"api-{}","outbound":"direct"}}}})", round));
            });
            // Gives the request time to arrive while the file is still half written.
            std::this_thread::sleep_for(5ms);
            editor << second << std::flush;
            // Closed before the join, so the editor is done with the file before this thread waits
            // for the reply. The join also makes the string written by the other thread ready to
            // be read here.
            editor.close();
            api.join();
        }
        EXPECT_EQ(reply, kRuleSaved) << round;
        const auto names = saved_rule_names();
        for (const auto& name : {fmt::format("editor-{}-a", round), fmt::format("editor-{}-b", round),
                                 fmt::format("api-{}", round)}) {
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end())
                << "round " << round << ": " << name << " lost";
        }
    }
}

TEST_F(EditingRoutes, HandEditThatDoesNotLoadRefusesEveryEditAndStays) {
    start();
    // Makes the server write the file once, so the broken text that follows replaces a file it
    // knows.
    EXPECT_EQ(post("/api/rules/reorder", "[0,0]"), R"({"success":true})");
    // The list is opened and not closed, so the YAML parser fails instead of giving an empty rule
    // list.
    const std::string broken = "# half written\nrules: [\n";
    dir.write("config.yaml", broken);
    // Ends where the parser's own words begin, so the comparison below covers the start of the
    // reply and does not depend on the library's wording.
    const std::string refusal = "配置文件 " + (dir.path() / "config.yaml").string() +
                                " 已在外部被修改且无法加载，本次更改未执行，文件保持不变: 解析配置文件 YAML 失败: ";
    testing::LogCapture logs;
    const std::vector<std::string> before = rule_names();
    // One entry for each edit route, with the start of its failure reply, since the routes differ
    // in whether success or message comes first.
    struct Case {
        std::string method, path, body;
        std::string failure_prefix;  // the route's own failure form
    } cases[] = {
        {"POST", "/api/rules", R"({"rule":{"name":"x","outbound":"direct"}})", R"({"success":false,"message":")"},
        {"DELETE", "/api/rules?index=0", "", R"({"success":false,"message":")"},
        {"POST", "/api/rules/reorder", "[0,1]", R"({"success":false,"message":")"},
        {"POST", "/api/rules/assign", R"({"apps":["a"],"outbound":"direct"})", R"({"success":false,"message":")"},
        {"POST", "/api/rules/preset", R"({"preset_id":"ai_dev"})", R"({"message":")"},
        {"POST", "/api/proxies/save", R"({"tag":"n","server":"h","port":1})", R"({"message":")"},
        {"POST", "/api/proxies/select", R"({"tag":"direct"})", R"({"message":")"},
        {"POST", "/api/proxies/delete", R"({"tag":"local-socks"})", R"({"message":")"},
    };
    // The requests are put together by hand because the methods differ. Content-Length is the
    // body's size, which is 0 for the DELETE.
    for (const auto& c : cases) {
        const std::string reply =
            reply_body(exchange(server->port(), c.method + " " + c.path + " HTTP/1.1\r\nContent-Length: " +
                                                    std::to_string(c.body.size()) + "\r\n\r\n" + c.body));
        EXPECT_TRUE(reply.starts_with(c.failure_prefix + refusal)) << c.path << ": " << reply;
        // In the routes that begin with message, success stands behind the parser's text, so it is
        // searched for separately.
        EXPECT_NE(reply.find(R"("success":false)"), std::string::npos) << c.path << ": " << reply;
        EXPECT_EQ(dir.read("config.yaml"), broken) << c.path;
    }
    EXPECT_EQ(rule_names(), before);
    // One record for each refused request, eight in all: a refusal is logged once and no edit is
    // refused silently.
    EXPECT_EQ(logs.records("corvanta_core::api_server").size(), std::size(cases));
    EXPECT_EQ(logs.records("corvanta_core::api_server").front().level, spdlog::level::warn);
    // A file that does not load is left where it is when found during an edit. It is not set aside
    // under the .bad name, so the user can go on correcting it.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.yaml.bad"));

    // Once it loads again, edits go onto it.
    dir.write("config.yaml", kHandConfig);
    EXPECT_EQ(post("/api/rules", R"({"rule":{"name":"x","outbound":"direct"}})"),
              R"({"success":true,"message":"分流规则已更新并实时生效"})");
    // The result is the Default rule of the repaired file plus the new rule, not the built-in
    // rules that were live during the refusals. The edit is applied to what the file says.
    EXPECT_EQ(saved_rule_names(), (std::vector<std::string>{"x", "Default"}));
}

TEST_F(EditingRoutes, ProxyNodesSaveSelectDeleteAndList) {
    start();
    const std::string format_error = R"({"message":"请求格式错误","success":false})";
    // The port is above 65535, then a string instead of a number, then the server is missing, then
    // the body is empty. All four get the same format error and none adds a node.
    for (const char* bad : {R"({"tag":"a","server":"h","port":70000})", R"({"tag":"a","server":"h","port":"80"})",
                            R"({"tag":"a","port":80})", ""}) {
        EXPECT_EQ(post("/api/proxies/save", bad), format_error) << bad;
    }
    // The protocol is accepted in any mix of cases. It is stored as the Http kind, while the node
    // list still shows it as HTTPS.
    EXPECT_EQ(post("/api/proxies/save", R"({"tag":"nodeA","server":"198.51.100.7","port":8080,"protocol":"hTtPs",)"
                                        R"("username":"","password":null})"),
              R"({"message":"节点【nodeA】配置已保存并实时生效。","success":true})");
    // The array form gives tag, server, port, protocol, username and password in that order.
    EXPECT_EQ(post("/api/proxies/save", R"(["s4","198.51.100.8",1080,"socks4",null,null])"),
              R"({"message":"节点【s4】配置已保存并实时生效。","success":true})");
    EXPECT_EQ(saved_outbounds(), (std::vector<std::string>{"local-socks", "direct", "nodeA", "s4"}));
    auto config = saved();
    EXPECT_EQ(config.outbounds[2].protocol.kind, proto::OutboundProtocol::Kind::Http);
    // An empty user name is kept as an empty string, while null means none at all. The two must
    // stay distinct through the save and the reload.
    EXPECT_EQ(config.outbounds[2].protocol.proxy.username, std::optional<std::string>(""));
    EXPECT_EQ(config.outbounds[2].protocol.proxy.password, std::nullopt);
    // A socks4 node is stored under the Socks5 kind, and the list below still labels it SOCKS4.
    EXPECT_EQ(config.outbounds[3].protocol.kind, proto::OutboundProtocol::Kind::Socks5);
    // An existing tag keeps its place; "direct" becomes a proxy there.
    post("/api/proxies/save", R"({"tag":"direct","server":"198.51.100.9","port":3128,"protocol":"http"})");
    EXPECT_EQ(saved().outbounds[1].protocol.kind, proto::OutboundProtocol::Kind::Http);

    const std::string list = get("/api/proxies/list?x=1");
    EXPECT_NE(list.find(R"({"tag":"nodeA","server":"198.51.100.7","port":8080,"protocol":"HTTPS","latency_ms":null,)"
                        R"("status":"online","active":false,"is_backup":true,"last_checked":"未测速","fail_count":0})"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find(R"("tag":"s4","server":"198.51.100.8","port":1080,"protocol":"SOCKS4")"), std::string::npos);

    EXPECT_EQ(post("/api/proxies/select", R"({"tag":"s4"})"),
              R"({"message":"已切换主力出站节点为【s4】并实时生效","success":true})");
    EXPECT_EQ(server->server().rule_engine()->load()->default_outbound(), "s4");
    // s4 takes the place of the primary it replaces, which takes s4's.
    EXPECT_EQ(saved_outbounds(), (std::vector<std::string>{"s4", "direct", "nodeA", "local-socks"}));
    // A tag that names nothing changes nothing.
    EXPECT_EQ(post("/api/proxies/select", R"({"tag":"ghost"})"), R"({"message":"未找到节点【ghost】","success":false})");
    auto nodes = testing::run_coroutine(server->server().state()->failover->nodes());
    EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [](auto& n) { return n.tag == "s4" && n.active; }));
    // A body that does not read is answered as save answers it, not with a
    // closed connection, and changes nothing.
    for (const char* path : {"/api/proxies/select", "/api/proxies/delete"}) {
        // Not JSON, empty, a tag of the wrong type, and an object without the tag key.
        for (const char* bad : {"x", "", R"({"tag":5})", R"({"name":"s4"})"}) {
            const std::string reply = exchange(server->port(), post_request(path, bad));
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << path << " " << bad << ": " << reply;
            EXPECT_EQ(reply_body(reply), format_error) << path << " " << bad;
        }
    }
    EXPECT_EQ(saved_outbounds().front(), "s4");

    EXPECT_EQ(post("/api/proxies/delete", R"({"tag":"s4"})"), R"({"message":"节点【s4】已删除","success":true})");
    // The remaining nodes close up in their order. The swap made by the selection is not undone,
    // so local-socks stays last.
    EXPECT_EQ(saved_outbounds(), (std::vector<std::string>{"direct", "nodeA", "local-socks"}));
    nodes = testing::run_coroutine(server->server().state()->failover->nodes());
    ASSERT_FALSE(nodes.empty());
    EXPECT_TRUE(nodes.front().active);  // the first remaining node took over
    // Deleting a tag that does not exist counts as success, whereas selecting one is a failure.
    EXPECT_EQ(post("/api/proxies/delete", R"({"tag":"none"})"), R"({"message":"节点【none】已删除","success":true})");
}

// With `direct` first, what no rule matches goes direct: making another
// proxy the primary, by hand or by the failover, leaves it first and puts
// the new primary where the old one stood. The switch is a warning in the
// log with both tags.
TEST_F(EditingRoutes, ANewPrimaryTakesTheOldOnesPlace) {
    testing::Microsocks backup;
    ASSERT_TRUE(backup.ready());
    dir.write("config.yaml",
              fmt::format("tun: {{}}\ndns: {{}}\noutbounds:\n"
                          "  - tag: direct\n    protocol: {{type: Direct}}\n"
                          "  - tag: primary\n    protocol: {{type: Socks5, server: 127.0.0.1, port: {}}}\n"
                          "  - tag: block\n    protocol: {{type: Block}}\n"
                          "  - tag: backup\n    protocol: {{type: Socks5, server: 127.0.0.1, port: {}}}\n"
                          "rules: []\n",
                          testing::closed_loopback_port(), backup.port()));
    // The periodic probing is off, but the first pass of the health loop runs regardless, and that
    // pass is what the test waits for.
    dir.write("failover_settings.json", R"({"enabled":true,"auto_ping":false,"strategy":"priority_order"})");
    ApiServer::Options options;
    // Leaves just the first pass within the life of the test. A later one could switch the primary
    // again between the steps below, which are meant to be the sole cause of any change.
    options.health_period = std::chrono::hours(1);
    start(options);
    // The health loop's first pass finds the primary dead and switches: the
    // file is saved first, then the dispatcher follows.
    auto switched = [&] {
        return saved_outbounds()[1] == "backup" &&
               server->server().state()->runtime->dispatcher()->load()->proxy_tag() == "backup";
    };
    for (int i = 0; i < 400 && !switched(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(saved_outbounds(), (std::vector<std::string>{"direct", "backup", "block", "primary"}));
    // Two different things are followed here: the outbound for what no rule matches stays direct,
    // while the dispatcher's proxy becomes backup. Only the second one is moved by the switch.
    EXPECT_EQ(server->server().rule_engine()->load()->default_outbound(), "direct");
    EXPECT_EQ(server->server().state()->runtime->dispatcher()->load()->proxy_tag(), "backup");

    // A choice by hand is taken even though nothing listens on that node's port: the selection
    // does not probe. It sets up the dead primary that the next step needs.
    EXPECT_EQ(post("/api/proxies/select", R"({"tag":"primary"})"),
              R"({"message":"已切换主力出站节点为【primary】并实时生效","success":true})");
    EXPECT_EQ(saved_outbounds(), (std::vector<std::string>{"direct", "primary", "block", "backup"}));

    // Created after the first automatic switch, so the warning looked for below has to come from
    // test_all.
    testing::LogCapture logs;
    // The probes and the failover decision belong to the same request: the switch is already in
    // its reply, and the file can be checked at once without polling.
    const auto all = post("/api/proxies/test_all", "");
    EXPECT_NE(all.find(R"("from_tag":"primary")"), std::string::npos) << all;
    EXPECT_EQ(saved_outbounds(), (std::vector<std::string>{"direct", "backup", "block", "primary"}));
    EXPECT_EQ(server->server().rule_engine()->load()->default_outbound(), "direct");
    EXPECT_EQ(server->server().state()->runtime->dispatcher()->load()->proxy_tag(), "backup");
    EXPECT_TRUE(logs.contains("corvanta_core::api_server", spdlog::level::warn,
                              "主力出站节点失联/超时，自动切换至高可用备用节点: [primary] -> [backup]"))
        << ::testing::PrintToString(logs.records());

    // `direct` made the primary by hand leaves no node active; the next node
    // made the primary takes its place, the first.
    post("/api/proxies/select", R"({"tag":"direct"})");
    EXPECT_EQ(saved_outbounds(), (std::vector<std::string>{"direct", "backup", "block", "primary"}));
    // Swaps places 0 and 1, as direct held the primary's place: direct, backup, block, primary
    // becomes backup, direct, block, primary.
    post("/api/proxies/select", R"({"tag":"backup"})");
    EXPECT_EQ(saved_outbounds(), (std::vector<std::string>{"backup", "direct", "block", "primary"}));
}

// The API reads and writes the file it is given (`corvanta run --config`),
// not "config.yaml" of its folder, and that file's owner is its owner.
TEST_F(EditingRoutes, TheConfigurationFileItIsGiven) {
    // A decoy with another outbound tag. If the server read this file, its default outbound would
    // be "wrong", and if it wrote here, the text comparison at the end would fail.
    dir.write("config.yaml", kHandConfigOtherTag);
    const auto other = dir.write("elsewhere/other.yaml", kHandConfig);
    ApiServer::Options options;
    options.config_file = other;
    start(options);
    EXPECT_EQ(server->server().state()->config_file, other);
    // This tag is the first outbound of the file given in the options, so that file was the one
    // loaded at startup.
    EXPECT_EQ(server->server().rule_engine()->load()->default_outbound(), "local-socks");
    EXPECT_EQ(post("/api/proxies/save", R"({"tag":"own","server":"127.0.0.1","port":1})"),
              R"({"message":"节点【own】配置已保存并实时生效。","success":true})");
    auto written = proto::load_config_file(other);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->outbounds.back().tag, "own");
    EXPECT_EQ(dir.read("config.yaml"), kHandConfigOtherTag);
    // The running dispatcher has the new node too, so the save reached the live state as well as
    // the given file.
    EXPECT_TRUE(server->server().state()->runtime->dispatcher()->load()->has("own"));
}

TEST_F(EditingRoutes, ProbesAgainstRealPeers) {
    if (!testing::have_program("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (scripts/deps.sh)";
    testing::Microsocks socks;
    ASSERT_TRUE(socks.ready());
    testing::SilentListener silent;
    const auto http_port = testing::free_loopback_port();
    // The stream is a temporary, closed at the end of the statement, so the settings are complete
    // on disk before tinyproxy is started with them.
    std::ofstream(dir.path() / "tinyproxy.conf") << "Port " << http_port << "\nListen 127.0.0.1\nTimeout 30\n"
                                                 << "MaxClients 4\nAllow 127.0.0.1\nLogLevel Error\n";
    // The -d switch keeps tinyproxy in the foreground, so the process held here is the one that
    // serves and not a parent that has already left.
    testing::BackgroundProgram tinyproxy(
        std::vector<std::string>{"tinyproxy", "-d", "-c", (dir.path() / "tinyproxy.conf").string()});
    // A probe sent before the program listens would be refused and would look like a dead node.
    ASSERT_TRUE(testing::wait_until_listening(http_port));
    const auto web_port = testing::free_loopback_port();
    testing::BackgroundProgram web(std::vector<std::string>{"python3", "-m", "http.server", std::to_string(web_port),
                                                            "--bind", "127.0.0.1", "--directory", dir.path().string()});
    ASSERT_TRUE(testing::wait_until_listening(web_port));
    dir.write("config.yaml",
              fmt::format("tun: {{}}\ndns: {{}}\noutbounds:\n"
                          "  - tag: socks\n    protocol: {{type: Socks5, server: 127.0.0.1, port: {}}}\n"
                          "  - tag: web\n    protocol: {{type: Http, server: 127.0.0.1, port: {}}}\n"
                          "  - tag: mute\n    protocol: {{type: Socks5, server: 127.0.0.1, port: {}}}\n"
                          "  - tag: gone\n    protocol: {{type: Socks5, server: 127.0.0.1, port: {}}}\n"
                          "rules: []\n",
                          socks.port(), http_port, silent.port(), testing::closed_loopback_port()));
    start();

    auto probe = [&](std::string body) { return post("/api/proxies/test", body); };
    // Without a protocol the probe speaks SOCKS5. The latency changes from run to run, so just the
    // start and the end of the reply are compared.
    const auto ok = probe(fmt::format(R"({{"server":"127.0.0.1","port":{}}})", socks.port()));
    EXPECT_TRUE(ok.starts_with(R"({"success":true,"latency_ms":)")) << ok;
    EXPECT_TRUE(ok.ends_with(R"(,"message":"SOCKS5 握手成功"})")) << ok;
    EXPECT_TRUE(probe(fmt::format(R"(["127.0.0.1",{},"http"])", http_port)).ends_with(R"("HTTP 代理端口就绪"})"));
    const auto refused = probe(fmt::format(R"({{"server":"127.0.0.1","port":{}}})", testing::closed_loopback_port()));
    EXPECT_TRUE(refused.starts_with(R"({"success":false,"latency_ms":0.0,"message":"连接被拒绝: )")) << refused;
    // A port that accepts but is no proxy of the kind asked for fails, and
    // says what answered: a silent one, and a plain web server as either kind.
    EXPECT_EQ(probe(fmt::format(R"({{"server":"127.0.0.1","port":{}}})", silent.port())),
              R"({"success":false,"latency_ms":0.0,"message":"1.5 秒内未收到 SOCKS5 握手回复: 该端口不是可用的 SOCKS5 代理"})");
    // The web server takes the greeting for the start of a request line and waits for the rest, so
    // this ends at the reply limit just as the silent peer does.
    EXPECT_EQ(probe(fmt::format(R"({{"server":"127.0.0.1","port":{},"protocol":"socks5"}})", web_port)),
              R"({"success":false,"latency_ms":0.0,"message":"1.5 秒内未收到 SOCKS5 握手回复: 该端口不是可用的 SOCKS5 代理"})");
    // Python's http.server has no handler for CONNECT and answers 501. An answer that comes but is
    // a refusal must fail the probe too, and the message quotes its first line.
    EXPECT_EQ(probe(fmt::format(R"({{"server":"127.0.0.1","port":{},"protocol":"HTTP"}})", web_port)),
              R"({"success":false,"latency_ms":0.0,"message":"该端口不是可用的 HTTP 代理: 它拒绝了 CONNECT，回复 )"
              R"(\"HTTP/1.0 501 Unsupported method ('CONNECT')\""})");
    // A name goes by the direct path's resolver, which passes over the fake
    // address our own DNS would give; the system resolver knows no "node.test".
    proxy::DirectResolverOptions options;
    // With no DNS servers to ask, the lookup comes down to the fallback below, so the test needs
    // no network.
    options.servers = {};
    options.fallback = [](std::string host,
                          std::uint16_t port) -> asio::awaitable<base::Result<std::vector<base::SocketAddr>>> {
        // An unknown name gives an empty list, not an error. For node.test the unusable address
        // comes first, so success shows that the second one was tried.
        if (host != "node.test") co_return std::vector<base::SocketAddr>{};
        co_return std::vector<base::SocketAddr>{base::SocketAddr(base::Ipv4Addr(198, 18, 0, 7), port),
                                                base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), port)};
    };
    // Puts a new resolver into the running server by replacing the shared snapshot; the server is
    // not restarted, and the next probe uses it.
    server->server().state()->runtime->direct()->resolver.store(std::make_shared<const proxy::DirectResolver>(options));
    EXPECT_TRUE(probe(fmt::format(R"({{"server":"node.test","port":{}}})", socks.port()))
                    .ends_with(R"(,"message":"SOCKS5 握手成功"})"));

    // The body is not read, so it need not be JSON. There is no failover event because the active
    // node, the first in the file, is alive.
    const auto all = post("/api/proxies/test_all", "ignored");
    EXPECT_TRUE(all.starts_with(R"({"failover_event":null,"message":"全量节点并发测速已完成。","nodes":[{"active":true,)"))
        << all;
    // The keys in this reply are in alphabetical order, unlike those of /api/proxies/list, which
    // begin with the tag.
    EXPECT_NE(all.find(R"("port":)" + std::to_string(http_port) + R"(,"protocol":"HTTP","server":"127.0.0.1",)"
                       R"("status":"online","tag":"web"})"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(R"("status":"offline","tag":"gone"})"), std::string::npos) << all;
    EXPECT_TRUE(all.ends_with(R"(],"success":true})")) << all;
}

TEST_F(EditingRoutes, FailoverSettingsChangeKeyByKey) {
    start();
    const std::string defaults =
        R"({"enabled":true,"auto_ping":true,"check_interval_secs":15,"strategy":"lowest_latency","timeout_ms":2000})";
    // One request and the full settings expected after it, whether the request was accepted or
    // refused.
    struct Step {
        std::string method_body;  // "GET" or the POST body
        std::string want;
    };
    // The steps build on one another, so their order matters. The refused ones try to set enabled
    // to true while it is false, so a partly applied body would show. A key given twice is refused
    // even with equal values, an array must have all five values, and an empty object changes
    // nothing.
    const Step steps[] = {
        {"GET", defaults},
        {R"({"enabled":false})",
         R"({"enabled":false,"auto_ping":true,"check_interval_secs":15,"strategy":"lowest_latency","timeout_ms":2000})"},
        {R"({"strategy":"我的策略","extra":[1,{"x":2}]})",
         R"({"enabled":false,"auto_ping":true,"check_interval_secs":15,"strategy":"我的策略","timeout_ms":2000})"},
        // One bad key changes nothing, not even its neighbours.
        {R"({"enabled":true,"check_interval_secs":-1})",
         R"({"enabled":false,"auto_ping":true,"check_interval_secs":15,"strategy":"我的策略","timeout_ms":2000})"},
        {R"({"timeout_ms":1.5})",
         R"({"enabled":false,"auto_ping":true,"check_interval_secs":15,"strategy":"我的策略","timeout_ms":2000})"},
        {R"({"enabled":"yes"})",
         R"({"enabled":false,"auto_ping":true,"check_interval_secs":15,"strategy":"我的策略","timeout_ms":2000})"},
        {R"({"enabled":true,"enabled":true})",
         R"({"enabled":false,"auto_ping":true,"check_interval_secs":15,"strategy":"我的策略","timeout_ms":2000})"},
        {R"([true,false,30])",
         R"({"enabled":false,"auto_ping":true,"check_interval_secs":15,"strategy":"我的策略","timeout_ms":2000})"},
        {"",
         R"({"enabled":false,"auto_ping":true,"check_interval_secs":15,"strategy":"我的策略","timeout_ms":2000})"},
        {R"([true,false,30,"lowest_latency",500])",
         R"({"enabled":true,"auto_ping":false,"check_interval_secs":30,"strategy":"lowest_latency","timeout_ms":500})"},
        {"{}",
         R"({"enabled":true,"auto_ping":false,"check_interval_secs":30,"strategy":"lowest_latency","timeout_ms":500})"},
    };
    for (const auto& s : steps) {
        const auto got = s.method_body == "GET" ? get("/api/failover/settings?x=1")
                                                : post("/api/failover/settings", s.method_body);
        // A refused body is answered with the settings in force and no error text, so a client
        // learns of the refusal by comparing values.
        EXPECT_EQ(got, s.want) << s.method_body;
    }
    // GET never reads a body.
    EXPECT_EQ(reply_body(exchange(server->port(), "GET /api/failover/settings HTTP/1.1\r\nContent-Length: 17\r\n\r\n"
                                                  "{\"enabled\":true}")),
              steps[10].want);
    // The file holds the last accepted values, indented by two spaces and without a final line
    // break.
    std::ifstream file(dir.path() / "failover_settings.json");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(text, "{\n  \"enabled\": true,\n  \"auto_ping\": false,\n  \"check_interval_secs\": 30,\n"
                    "  \"strategy\": \"lowest_latency\",\n  \"timeout_ms\": 500\n}");
    // Changing the settings is not itself a failover event.
    EXPECT_EQ(get("/api/failover/events"), "[]");
}

TEST_F(EditingRoutes, AgentsRegisterAndBeatThenShowInTheNodeList) {
    start();
    const std::string ok = R"({"success":true})";
    // A heartbeat from a node that has not registered is answered with success but creates no
    // node. The same goes for the registration below, which lacks the port, and the listing after
    // them does not show a1.
    EXPECT_EQ(post("/api/agent/heartbeat", R"({"node_id":"a1","active_connections":1,"total_connections":2,)"
                                           R"("bytes_rx":3,"bytes_tx":4,"latency_ms":5,"speed_rx_human":"1 KB/s",)"
                                           R"("speed_tx_human":"2 KB/s"})"),
              ok);
    EXPECT_EQ(post("/api/agent/register", R"({"node_id":"a1","hostname":"h","os":"Linux","ip":"10.0.0.2"})"), ok);
    EXPECT_EQ(reply_body(get_request("")), "");
    EXPECT_EQ(get("/api/nodes").find("a1"), std::string::npos);
    EXPECT_EQ(post("/api/agent/register", R"(["a1","h","Linux","10.0.0.2",1080])"), ok);
    // The array follows the field order of the object form: 7 active connections become
    // active_flows, and 2.5 is the latency.
    EXPECT_EQ(post("/api/agent/heartbeat", R"(["a1",7,9,1,2,2.5,"3 KB/s","4 KB/s"])"), ok);
    const std::string nodes = get("/api/nodes");
    EXPECT_TRUE(nodes.starts_with(R"([{"node_id":"local-windows",)")) << nodes;
    // The listed address joins the ip and the port of the registration. The age of 0 holds because
    // the list is read right after the heartbeat.
    EXPECT_NE(nodes.find(R"({"node_id":"a1","hostname":"h","os":"Linux","ip":"10.0.0.2:1080","is_local":false,)"
                         R"("status":"Online","latency_ms":2.5,"active_flows":7,"speed_rx_human":"3 KB/s",)"
                         R"("speed_tx_human":"4 KB/s","last_seen_secs":0}])"),
              std::string::npos)
        << nodes;
    // This route takes its exact path: neither a query nor a trailing slash is accepted, unlike
    // the rule list, which ignores a query.
    EXPECT_EQ(exchange(server->port(), get_request("/api/nodes?x=1")), kNotFound);
    EXPECT_EQ(exchange(server->port(), get_request("/api/nodes/")), kNotFound);

    // A host name over the cap is refused in the reply and changes nothing.
    const std::string huge(257, 'h');
    // 257 bytes is one more than the limit. The id is already registered, so the refusal must also
    // protect the existing entry, which keeps its host name h.
    EXPECT_EQ(post("/api/agent/register", R"(["a1",")" + huge + R"(","Linux","10.0.0.2",1080])"),
              R"({"message":"拒绝集群探针上报: 字段 hostname 超过 256 字节","success":false})");
    const std::string after = get("/api/nodes");
    EXPECT_EQ(after.find(huge), std::string::npos);
    EXPECT_NE(after.find(R"({"node_id":"a1","hostname":"h",)"), std::string::npos) << after;
}

TEST_F(EditingRoutes, AnAgentCannotRegisterOrBeatAsTheLocalNode) {
    start();
    const std::string before = get("/api/nodes");
    // This is the id under which the server lists its own machine. The shorter "local" is reserved
    // as well, and the heartbeat route applies the same rule as the registration.
    EXPECT_EQ(post("/api/agent/register", R"(["local-windows","h","Linux","10.0.0.2",1080])"),
              R"({"message":"拒绝集群探针上报: ID [local-windows] 为本机节点保留","success":false})");
    EXPECT_EQ(post("/api/agent/heartbeat", R"(["local",7,9,1,2,2.5,"3 KB/s","4 KB/s"])"),
              R"({"message":"拒绝集群探针上报: ID [local] 为本机节点保留","success":false})");
    // The whole list is compared, so neither a second entry under the reserved id nor a changed
    // field of the local node would pass.
    EXPECT_EQ(get("/api/nodes"), before);
}

}  // namespace
}  // namespace corvanta::control

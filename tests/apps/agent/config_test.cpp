// "agent.yaml": the document rules as a table of texts, and loading from the
// file system with its log lines and error contexts.
#include <gtest/gtest.h>

#include <unistd.h>

#include "apps/agent/agent_config.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::apps::agent {
namespace {

using testing::LogCapture;
using testing::TempFolder;

constexpr std::uint32_t kPid = 4242;

AgentConfig defaults() { return default_agent_config(kPid); }

TEST(AgentConfig, DefaultsAreTheSpecifiedRecord) {
    const AgentConfig d = defaults();
    EXPECT_EQ(d.agent_id, "linux-agent-4242");
    EXPECT_EQ(d.listen_addr, "127.0.0.1:1080");
    EXPECT_EQ(d.hub_addr, std::nullopt);
    EXPECT_EQ(d.watchdog_interval_secs, 10u);
    ASSERT_EQ(d.outbounds.size(), 2u);
    EXPECT_EQ(d.outbounds[0], (proto::OutboundConfig{"direct", proto::OutboundProtocol::direct()}));
    EXPECT_EQ(d.outbounds[1], (proto::OutboundConfig{"local-socks", proto::OutboundProtocol::socks5(
                                                                         {"127.0.0.1", 10808, std::nullopt, std::nullopt})}));
    ASSERT_EQ(d.rules.size(), 2u);
    EXPECT_EQ(d.rules[0].name, "开发环境工具走代理");
    EXPECT_EQ(d.rules[0].applications,
              (std::vector<std::string>{"curl", "git", "python3", "code-server", "docker"}));
    EXPECT_FALSE(d.rules[0].target_ips || d.rules[0].domains || d.rules[0].ports);
    EXPECT_EQ(d.rules[0].outbound, "local-socks");
    EXPECT_EQ(d.rules[1].name, "默认直连出站");
    EXPECT_FALSE(d.rules[1].applications || d.rules[1].target_ips || d.rules[1].domains || d.rules[1].ports);
    EXPECT_EQ(d.rules[1].outbound, "direct");
    EXPECT_EQ(fallback_outbound(d), "direct");
}

TEST(AgentConfig, AcceptedDocuments) {
    struct Case {
        const char* text;
        std::function<void(AgentConfig&)> change;  // applied to the defaults
    };
    const std::vector<Case> cases = {
        {"", [](AgentConfig&) {}},
        {"# only a comment\n", [](AgentConfig&) {}},
        {"---\n", [](AgentConfig&) {}},
        {"{}", [](AgentConfig&) {}},
        // Unknown keys are skipped whatever their shape; a misspelt key too.
        {"listen_address: 0.0.0.0:9\nextra: [1, {a: b}]\nmore: {x: [y]}\n", [](AgentConfig&) {}},
        {"agent_id: edge-7\nlisten_addr: '[::1]:1081'\n",
         [](AgentConfig& c) {
             c.agent_id = "edge-7";
             c.listen_addr = "[::1]:1081";
         }},
        // Texts are taken unchanged, checked only where they are used.
        {"listen_addr: no port here\n", [](AgentConfig& c) { c.listen_addr = "no port here"; }},
        {"hub_addr: http://127.0.0.1:9090\n", [](AgentConfig& c) { c.hub_addr = "http://127.0.0.1:9090"; }},
        {"hub_addr:\n", [](AgentConfig&) {}},
        {"hub_addr: ~\n", [](AgentConfig&) {}},
        {"hub_addr: null\n", [](AgentConfig&) {}},
        {"hub_addr: ''\n", [](AgentConfig& c) { c.hub_addr = ""; }},
        {"watchdog_interval_secs: 1\n", [](AgentConfig& c) { c.watchdog_interval_secs = 1; }},
        {"watchdog_interval_secs: 18446744073709551615\n",
         [](AgentConfig& c) { c.watchdog_interval_secs = 18446744073709551615ull; }},
        // A present empty list stays empty: no defaults then.
        {"rules: []\noutbounds: []\n",
         [](AgentConfig& c) {
             c.rules.clear();
             c.outbounds.clear();
         }},
        {"outbounds:\n  - tag: up\n    protocol: {type: Socks5, server: 10.0.0.1, port: 1080}\n",
         [](AgentConfig& c) {
             c.outbounds = {{"up", proto::OutboundProtocol::socks5({"10.0.0.1", 1080, std::nullopt, std::nullopt})}};
         }},
        {"rules:\n  - name: all\n    outbound: block\n",
         [](AgentConfig& c) {
             proto::RuleConfig r;
             r.name = "all";
             r.outbound = "block";
             c.rules = {r};
         }},
    };
    for (const auto& c : cases) {
        auto parsed = parse_agent_config(c.text, kPid);
        ASSERT_TRUE(parsed) << c.text << "\n" << parsed.error().report();
        AgentConfig want = defaults();
        c.change(want);
        EXPECT_EQ(*parsed, want) << c.text;
    }
}

TEST(AgentConfig, RefusedDocumentsNameTheirProblem) {
    struct Case {
        const char* text;
        const char* message_part;
    };
    const std::vector<Case> cases = {
        {"agent_id: a\nagent_id: b\n", "duplicate field `agent_id`"},
        {"rules: []\nrules: []\n", "duplicate field `rules`"},
        {"- a\n- b\n", "expected struct AgentConfig"},
        {"just text\n", "expected struct AgentConfig"},
        {"~\n", "expected struct AgentConfig"},
        {"[a]: 1\n", "expected field identifier"},
        {"watchdog_interval_secs: -1\n", "watchdog_interval_secs: invalid value: integer `-1`"},
        {"watchdog_interval_secs: ten\n", "watchdog_interval_secs: invalid type: string \"ten\", expected u64"},
        {"watchdog_interval_secs: '10'\n", "expected u64"},
        {"watchdog_interval_secs: 1.5\n", "expected u64"},
        {"watchdog_interval_secs: 18446744073709551616\n", "expected u64"},
        // The watchdog cannot run with a period of 0.
        {"watchdog_interval_secs: 0\n", "watchdog_interval_secs: invalid value: integer `0`, expected a period of at least 1 second"},
        {"outbounds:\n  - tag: x\n", "outbounds[0]: missing field `protocol`"},
        {"rules:\n  - name: r\n", "missing field `outbound`"},
        {"outbounds: {}\n", "outbounds: invalid type: map, expected a sequence"},
        {"agent_id: [a]\n", "agent_id: invalid type: sequence"},
        {"a: b\n---\nc: d\n", "another begins"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_agent_config(c.text, kPid);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_NE(parsed.error().message().find(c.message_part), std::string::npos)
            << c.text << "\n" << parsed.error().report();
    }
}

TEST(AgentConfig, LoadingLogsOnlyForRunAndWrapsErrors) {
    TempFolder dir;
    LogCapture logs;
    const auto missing = dir.path() / "none.yaml";

    auto loaded = load_agent_config(missing, LoadLog::Quiet);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->agent_id, "linux-agent-" + std::to_string(::getpid()));
    EXPECT_TRUE(logs.texts("corvanta_agent").empty());

    ASSERT_TRUE(load_agent_config(missing, LoadLog::Run));
    EXPECT_EQ(logs.texts("corvanta_agent"),
              std::vector<std::string>{"未指定自定义配置文件，使用内建默认安全探针配置..."});
    logs.clear();

    // An empty file exists: the loading line, then the defaults.
    const auto empty = dir.write("empty.yaml", "");
    loaded = load_agent_config(empty, LoadLog::Run);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->listen_addr, "127.0.0.1:1080");
    EXPECT_EQ(logs.texts("corvanta_agent"), std::vector<std::string>{"加载 Agent 配置文件: " + empty.string()});

    // A folder exists, so reading it is tried and fails.
    auto folder = load_agent_config(dir.path(), LoadLog::Quiet);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "读取配置文件 " + dir.path().string() + " 失败");
    EXPECT_EQ(folder.error().chain().size(), 2u);

    auto bad_utf8 = load_agent_config(dir.write("bin.yaml", "agent_id: \xff\n"), LoadLog::Quiet);
    ASSERT_FALSE(bad_utf8);
    EXPECT_NE(bad_utf8.error().message().find("读取配置文件 "), std::string::npos);

    auto twice = load_agent_config(dir.write("twice.yaml", "hub_addr: a\nhub_addr: b\n"), LoadLog::Quiet);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "解析 Agent 配置 YAML 失败");
    EXPECT_NE(twice.error().report().find("duplicate field `hub_addr`"), std::string::npos);
}

TEST(AgentConfig, FallbackOutboundIsTheFirstTagOrDirect) {
    AgentConfig c = defaults();
    c.outbounds.clear();
    EXPECT_EQ(fallback_outbound(c), "direct");
    c.outbounds = {{"up", proto::OutboundProtocol::block()}, {"direct", proto::OutboundProtocol::direct()}};
    EXPECT_EQ(fallback_outbound(c), "up");
}

}  // namespace
}  // namespace corvanta::apps::agent

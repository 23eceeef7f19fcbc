// `corvanta-agent` end to end in a network namespace of its own, deleted
// afterwards: microsocks as the upstream proxy (its connections leave from
// 192.0.2.3, so the web server's log shows which requests it carried),
// `corvanta run` as the hub on 9090 started after the agent, the agent with
// the default rules on 127.0.0.1:1080 and a second one on [::1]:1081. The
// web server is another computer's, in a second namespace joined by a veth
// pair (192.0.2.1 and 2001:db8::1 there; 192.0.2.2, 192.0.2.3 and
// 2001:db8::2 here): the agent never relays into its own computer. "hc.test"
// names 192.0.2.1 in the namespace's hosts file.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/network_namespace.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::apps::agent {
namespace {

using testing::BackgroundProgram;
using testing::ProgramRun;
using testing::RunningProgram;
using testing::TempFolder;
using testing::read_file;

const std::string kNs = "cvag" + std::to_string(::getpid());
const std::string kWebNs = "cvagw" + std::to_string(::getpid());
// `ip netns exec` puts the files of this folder in place of /etc's.
const std::filesystem::path kNsEtc = std::filesystem::path("/etc/netns") / kNs;

std::vector<std::string> in_ns(std::vector<std::string> argv) {
    return testing::in_network_namespace(kNs, std::move(argv));
}

testing::ProgramOutput run(std::vector<std::string> argv) {
    return testing::run_program_in_namespace(kNs, std::move(argv), 30);
}

testing::ProgramOutput curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "-m", "15"});
    return run(std::move(args));
}

bool listening(const std::string& address) {
    for (int i = 0; i < 200; ++i) {
        if (run({"sh", "-c", "ss -ltnH | grep -qF '" + address + "'"}).status == 0) return true;
        ::usleep(50000);
    }
    return false;
}

class AgentInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
        if (!testing::have_program("microsocks") || !testing::have_program("curl"))
            GTEST_SKIP() << "microsocks or curl is not installed (scripts/deps.sh)";
        ns = std::make_unique<testing::ScopedNetworkNamespace>(kNs);
        ASSERT_TRUE(ns->created());
        web_ns = std::make_unique<testing::ScopedNetworkNamespace>(kWebNs);
        ASSERT_TRUE(web_ns->created());
        ASSERT_TRUE(testing::join_by_veth(kNs, "192.0.2.2/24", kWebNs, "192.0.2.1/24"));
        for (const auto& step : std::vector<std::vector<std::string>>{
                 {"ip", "-n", kNs, "addr", "add", "192.0.2.3/24", "dev", "veth-h"},
                 {"ip", "-n", kNs, "addr", "add", "2001:db8::2/64", "dev", "veth-h", "nodad"},
                 {"ip", "-n", kWebNs, "addr", "add", "2001:db8::1/64", "dev", "veth-n", "nodad"}})
            ASSERT_EQ(testing::run_program(ProgramRun{step, {}, {}, {}, 20}).status, 0);
        std::filesystem::create_directories(kNsEtc);
        std::ofstream(kNsEtc / "hosts") << "127.0.0.1 localhost\n::1 localhost\n192.0.2.1 hc.test\n";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(kNsEtc, ec);
    }

    std::unique_ptr<testing::ScopedNetworkNamespace> ns;
    std::unique_ptr<testing::ScopedNetworkNamespace> web_ns;
};

// The agent's node in the hub's list, once it is there (bounded by one
// heartbeat period and the hub's start).
nlohmann::json wait_for_node(const std::string& node_id) {
    for (int i = 0; i < 40; ++i) {
        auto nodes = curl({"http://127.0.0.1:9090/api/nodes"});
        auto list = nlohmann::json::parse(nodes.out, nullptr, false);
        if (list.is_array()) {
            for (const auto& node : list)
                if (node.value("node_id", "") == node_id) return node;
        }
        ::usleep(200000);
    }
    return nullptr;
}

TEST_F(AgentInNamespace, ServesByTheRulesReportsToALateHubAndStopsOnSigint) {
    TempFolder dir;
    const auto site = dir.path() / "site";
    std::filesystem::create_directories(site);
    std::ofstream(site / "f") << "agent end to end\n";
    const auto web_log = dir.path() / "web.log";
    BackgroundProgram web(testing::in_network_namespace(
        kWebNs, {"sh", "-c", "exec python3 -u -m http.server 8000 --bind :: --directory " + site.string() + " > " +
                                 web_log.string() + " 2>&1"}));
    BackgroundProgram socks(in_ns({"microsocks", "-i", "127.0.0.1", "-p", "10808", "-b", "192.0.2.3"}));
    for (int i = 0; i < 200 && run({"bash", "-c", "exec 3<>/dev/tcp/192.0.2.1/8000"}).status != 0; ++i) ::usleep(50000);
    ASSERT_TRUE(listening("127.0.0.1:10808"));

    const std::map<std::string, std::string> env = {{"NO_COLOR", "1"},
                                                    {"CORVANTA_DIRECT_DNS_SERVERS", "127.0.0.1:9"}};
    auto agent_config = dir.write("agent.yaml",
                                  "agent_id: e2e-agent\nhub_addr: http://127.0.0.1:9090\nwatchdog_interval_secs: 1\n");
    RunningProgram agent(ProgramRun{in_ns({testing::corvanta_agent_binary().string(), "run", "-c", agent_config.string()}),
                                    dir.path(), env, {}, 60});
    ASSERT_TRUE(agent.wait_for_output("Corvanta Agent 已成功就绪，监听于 SOCKS/分流中枢: 127.0.0.1:1080\n"))
        << agent.output_so_far();
    auto v6_config = dir.write("v6.yaml", "agent_id: e2e-v6\nlisten_addr: '[::1]:1081'\nwatchdog_interval_secs: 1\n");
    RunningProgram v6_agent(ProgramRun{in_ns({testing::corvanta_agent_binary().string(), "run", "-c", v6_config.string()}),
                                       dir.path(), env, {}, 60});
    ASSERT_TRUE(v6_agent.wait_for_output("监听于 SOCKS/分流中枢: [::1]:1081\n")) << v6_agent.output_so_far();

    // The hub comes up after the agent's first registration failed.
    const auto hub_dir = dir.path() / "hub";
    std::filesystem::create_directories(hub_dir);
    std::ofstream(hub_dir / "hub.yaml") << "tun:\n  name: cvagtun0\ndns:\noutbounds: []\nrules: []\n";
    RunningProgram hub(ProgramRun{in_ns({testing::corvanta_binary().string(), "run", "-c", "hub.yaml"}), hub_dir,
                                  {{"NO_COLOR", "1"}}, {}, 60});
    ASSERT_TRUE(hub.wait_for_output("Corvanta 控制台与集群中枢已启动: http://127.0.0.1:9090")) << hub.output_so_far();

    const auto node = wait_for_node("e2e-agent");
    ASSERT_TRUE(node.is_object()) << agent.output_so_far();
    EXPECT_EQ(node.value("ip", ""), "127.0.0.1:1080") << node.dump();
    EXPECT_EQ(node.value("status", ""), "Online") << node.dump();
    EXPECT_EQ(node.value("os", ""), "Windows") << node.dump();

    // curl is a tool of the default rule: through microsocks (from 192.0.2.3).
    auto by_name = curl({"--socks5-hostname", "127.0.0.1:1080", "http://hc.test:8000/f"});
    EXPECT_EQ(by_name.status, 0);
    EXPECT_EQ(by_name.out, "agent end to end\n");
    auto by_v4 = curl({"--socks5", "127.0.0.1:1080", "http://192.0.2.1:8000/f"});
    EXPECT_EQ(by_v4.status, 0);
    EXPECT_EQ(by_v4.out, "agent end to end\n");
    // microsocks leaves for 2001:db8::1 without its IPv4 source address; a
    // version that insists on it fails after the agent's reply (curl 52 or 56).
    auto by_v6 = curl({"--socks5", "127.0.0.1:1080", "http://[2001:db8::1]:8000/f"});
    EXPECT_TRUE(by_v6.status == 0 || by_v6.status == 52 || by_v6.status == 56) << by_v6.status;
    EXPECT_NE(read_file(web_log).find("192.0.2.3"), std::string::npos) << read_file(web_log);

    // Over IPv6 the owner is not in the IPv4 table: unknown, so direct.
    auto unknown = curl({"--socks5-hostname", "[::1]:1081", "http://hc.test:8000/f"});
    EXPECT_EQ(unknown.status, 0);
    EXPECT_EQ(unknown.out, "agent end to end\n");

    agent.signal(SIGINT);
    auto stopped = agent.finish(20);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    const std::string captured = " INFO corvanta_agent::daemon: [Agent 捕获] 进程=[curl] (源 127.0.0.1:";
    for (const std::string target : {"hc.test:8000", "192.0.2.1:8000", "[2001:db8::1]:8000"}) {
        EXPECT_NE(stopped.out.find(") -> 目标 [" + target + "] | 命中: [开发环境工具走代理] -> 转发: [local-socks]\n"),
                  std::string::npos)
            << target << "\n" << stopped.out;
    }
    EXPECT_NE(stopped.out.find(captured), std::string::npos) << stopped.out;
    EXPECT_NE(stopped.out.find(" INFO corvanta_agent::daemon: 正在连接 Corvanta 控制中枢: http://127.0.0.1:9090\n"),
              std::string::npos);
    EXPECT_NE(stopped.out.find("Agent 接收到关闭信号，正在优雅停止...\n"), std::string::npos);
    EXPECT_NE(stopped.out.find("Corvanta Agent 进程安全退出。\n"), std::string::npos);

    v6_agent.signal(SIGINT);
    auto v6_out = v6_agent.finish(20);
    EXPECT_EQ(v6_out.status, 0);
    EXPECT_NE(v6_out.out.find(" INFO corvanta_agent::daemon: [Agent 捕获] 进程=[<未知进程>] (源 [::1]:"), std::string::npos)
        << v6_out.out;
    EXPECT_NE(v6_out.out.find(") -> 目标 [hc.test:8000] | 命中: [默认直连出站] -> 转发: [direct]\n"), std::string::npos)
        << v6_out.out;

    hub.signal(SIGINT);
    EXPECT_EQ(hub.finish(30).status, 0);
}

}  // namespace
}  // namespace corvanta::apps::agent

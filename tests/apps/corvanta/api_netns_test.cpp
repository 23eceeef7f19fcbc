// The control API of `corvanta run` end to end, driven with curl, in a
// network namespace the test makes with nothing but loopback (so the engine
// stays in compatibility mode). Proxy peers are real microsocks processes.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/network_namespace.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::apps::cli {
namespace {

using testing::BackgroundProgram;
using testing::ProgramRun;
using testing::RunningProgram;
using testing::TempFolder;

std::vector<std::string> in_ns(const std::string& ns, std::vector<std::string> argv) {
    return testing::in_network_namespace(ns, std::move(argv));
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An engine configuration kept outside the working folder, so that the
// control API starts on its built-in configuration.
const char* kEngineConfig = "tun: {}\ndns: {}\noutbounds:\n  - tag: direct\n    protocol: {type: Direct}\nrules: []\n";

class ApiInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
        if (!testing::have_program("microsocks")) GTEST_SKIP() << "microsocks is not installed (scripts/deps.sh)";
        ns = std::make_unique<testing::ScopedNetworkNamespace>("cvapi" + std::to_string(::getpid()));
        ASSERT_TRUE(ns->created());
        ASSERT_TRUE(run({"ip", "link", "set", "lo", "up"}).status == 0);
        work = dir.path() / "work";
        std::filesystem::create_directory(work);
    }

    testing::ProgramOutput run(std::vector<std::string> argv) {
        return testing::run_program(ProgramRun{in_ns(ns->name(), std::move(argv)), {}, {}, {}, 20});
    }
    // The body curl got, and its exit status.
    testing::ProgramOutput curl(const std::string& path, std::optional<std::string> post = std::nullopt,
                                const char* method = nullptr) {
        std::vector<std::string> argv = {"curl", "-sS", "-m", "10"};
        if (method) argv.insert(argv.end(), {"-X", method});
        if (post) argv.insert(argv.end(), {"--data-binary", *post});
        argv.push_back("http://127.0.0.1:9090" + path);
        return run(argv);
    }
    std::string get(const std::string& path) { return curl(path).out; }
    std::string post(const std::string& path, const std::string& body) { return curl(path, body).out; }

    void start_service() {
        auto config = dir.write("engine.yaml", kEngineConfig);
        service = std::make_unique<RunningProgram>(ProgramRun{
            in_ns(ns->name(), {testing::corvanta_binary().string(), "run", "--config", config.string()}),
            work,
            {{"NO_COLOR", "1"}},
            {},
            120});
        ASSERT_TRUE(service->wait_for_output("Corvanta 控制台与集群中枢已启动: http://127.0.0.1:9090"))
            << service->output_so_far();
    }
    // A microsocks inside the namespace on `port`.
    std::unique_ptr<BackgroundProgram> microsocks(std::uint16_t port) {
        auto p = std::make_unique<BackgroundProgram>(
            in_ns(ns->name(), {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}));
        for (int i = 0; i < 200; ++i) {
            if (run({"sh", "-c", fmt::format("ss -ltnH | grep -qF '127.0.0.1:{} '", port)}).status == 0) return p;
            ::usleep(50000);
        }
        ADD_FAILURE() << "microsocks did not listen on " << port;
        return p;
    }
    // Polls `path` until its body holds `text` (bounded).
    bool eventually(const std::string& path, const std::string& text) {
        for (int i = 0; i < 100; ++i) {
            if (get(path).find(text) != std::string::npos) return true;
            ::usleep(100000);
        }
        return false;
    }
    void TearDown() override {
        if (!service) return;
        service->signal(SIGINT);
        auto result = service->finish(60);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
    }

    TempFolder dir;
    std::filesystem::path work;
    std::unique_ptr<testing::ScopedNetworkNamespace> ns;
    std::unique_ptr<RunningProgram> service;
};

TEST_F(ApiInNamespace, NodesRulesSettingsHubFlowsAndDiagnosis) {
    start_service();
    // The first probe pass finds nobody on the built-in node's port.
    ASSERT_TRUE(eventually("/api/proxies/list", R"("fail_count":1})")) << get("/api/proxies/list");
    const auto list = get("/api/proxies/list");
    EXPECT_TRUE(list.starts_with(R"([{"tag":"local-socks","server":"127.0.0.1","port":10808,"protocol":"SOCKS5",)"
                                 R"("latency_ms":null,"status":"offline","active":true,"is_backup":false,)"
                                 R"("last_checked":")"))
        << list;
    EXPECT_TRUE(list.ends_with(R"(","fail_count":1}])")) << list;

    auto socks = microsocks(11080);
    EXPECT_EQ(post("/api/proxies/save", R"({"tag":"nodeA","server":"127.0.0.1","port":11080})"),
              R"({"message":"节点【nodeA】配置已保存并实时生效。","success":true})");
    EXPECT_EQ(post("/api/proxies/select", R"({"tag":"direct"})"),
              R"({"message":"已切换主力出站节点为【direct】并实时生效","success":true})");
    EXPECT_NE(get("/api/status").find(R"("active_tag":"direct")"), std::string::npos);
    EXPECT_EQ(curl("/api/proxies/select", "x").status, 52);  // closed without a reply

    const auto probe = post("/api/proxies/test", R"({"server":"127.0.0.1","port":11080})");
    EXPECT_TRUE(probe.ends_with(R"("message":"SOCKS5 握手成功"})")) << probe;
    const auto all = post("/api/proxies/test_all", "");
    EXPECT_TRUE(all.starts_with(R"({"failover_event":null,"message":"全量节点并发测速已完成。","nodes":[)")) << all;
    EXPECT_NE(all.find(R"("port":11080,"protocol":"SOCKS5","server":"127.0.0.1","status":"online","tag":"nodeA"})"),
              std::string::npos)
        << all;

    EXPECT_EQ(post("/api/failover/settings", R"({"enabled":false})"),
              R"({"enabled":false,"auto_ping":true,"check_interval_secs":15,"strategy":"lowest_latency","timeout_ms":2000})");
    const auto settings = read_file(work / "failover_settings.json");
    EXPECT_EQ(std::count(settings.begin(), settings.end(), '\n'), 6) << settings;

    const std::string ok = R"({"success":true})";
    EXPECT_EQ(post("/api/agent/register", R"({"node_id":"edge-1","hostname":"h1","os":"Linux","ip":"10.0.0.2","port":1080})"),
              ok);
    EXPECT_EQ(post("/api/agent/heartbeat", R"({"node_id":"edge-1","active_connections":3,"total_connections":9,)"
                                           R"("bytes_rx":1,"bytes_tx":2,"latency_ms":4.5,"speed_rx_human":"1 KB/s",)"
                                           R"("speed_tx_human":"2 KB/s"})"),
              ok);
    const auto nodes = get("/api/nodes");
    EXPECT_NE(nodes.find(R"("node_id":"edge-1","hostname":"h1","os":"Linux","ip":"10.0.0.2:1080","is_local":false,)"
                         R"("status":"Online","latency_ms":4.5,"active_flows":3)"),
              std::string::npos)
        << nodes;

    EXPECT_EQ(post("/api/rules", R"({"rule":{"name":"added","domains":["example.test"],"outbound":"nodeA"}})"),
              R"({"success":true,"message":"分流规则已更新并实时生效"})");
    EXPECT_EQ(curl("/api/rules?index=+3", std::nullopt, "DELETE").out, R"({"success":true,"message":"规则已删除"})");
    EXPECT_EQ(curl("/api/rules?index=3", std::nullopt, "DELETE").out,
              R"({"success":false,"message":"无法删除兜底规则或索引无效"})");
    EXPECT_EQ(post("/api/rules/assign", R"({"apps":["steam.exe"],"outbound":"direct"})"),
              R"({"success":true,"message":"已更新 1 个应用的分流策略为【direct】。"})");
    EXPECT_EQ(post("/api/rules/preset", R"({"preset_id":"game_direct"})"),
              R"({"message":"已成功应用【本地办公与低延迟直连白名单】分流预设方案","success":true})");
    const auto yaml = read_file(work / "config.yaml");
    EXPECT_NE(yaml.find("进程直连白名单 (direct)"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("EpicGamesLauncher.exe"), std::string::npos) << yaml;
    EXPECT_EQ(yaml.find("本地办公与低延迟直连白名单"), std::string::npos) << yaml;  // joined the whitelist
    EXPECT_EQ(yaml.find("added"), std::string::npos) << yaml;

    // curl's own connection to the API, as the rules see it.
    const auto flows = get("/api/flows");
    EXPECT_NE(flows.find(R"("process":"curl")"), std::string::npos) << flows;
    EXPECT_NE(flows.find(R"("remote_addr":"127.0.0.1:9090","domain":"127.0.0.1","rule_name":"Local & LAN Direct",)"
                         R"("outbound":"direct","protocol":"TCP","state":"ESTABLISHED")"),
              std::string::npos)
        << flows;

    // Back to the built-in node for the handshake check: refused, then served.
    EXPECT_EQ(post("/api/proxies/select", R"({"tag":"local-socks"})"),
              R"({"message":"已切换主力出站节点为【local-socks】并实时生效","success":true})");
    auto report = get("/api/system/diagnose");
    EXPECT_NE(report.find(R"("score":80,)"), std::string::npos) << report;
    EXPECT_NE(report.find(R"(握手超时，建议检查该上游节点","latency_ms":999.0,)"), std::string::npos) << report;
    auto local = microsocks(10808);
    report = get("/api/system/diagnose");
    EXPECT_NE(report.find(R"("overall":"excellent","score":100,"title":"系统网络与分流链路状态极佳")"), std::string::npos)
        << report;
}

TEST_F(ApiInNamespace, DeadPrimarySwitchesToTheLiveBackupAtStart) {
    auto socks = microsocks(11081);
    dir.write("work/config.yaml",
              "tun: {}\ndns: {}\noutbounds:\n"
              "  - tag: A\n    protocol: {type: Socks5, server: 127.0.0.1, port: 1}\n"
              "  - tag: B\n    protocol: {type: Socks5, server: 127.0.0.1, port: 11081}\n"
              "  - tag: direct\n    protocol: {type: Direct}\n"
              "rules: []\n");
    start_service();
    ASSERT_TRUE(eventually("/api/failover/events", R"("from_tag":"A","to_tag":"B")")) << get("/api/failover/events");
    EXPECT_TRUE(eventually("/api/status", R"("active_tag":"B")")) << get("/api/status");
    const auto yaml = read_file(work / "config.yaml");
    EXPECT_LT(yaml.find("tag: B"), yaml.find("tag: A")) << yaml;
    EXPECT_TRUE(service->wait_for_output("已动态热更新 OutboundDispatcher 出站节点配置 (共 3 个节点)"))
        << service->output_so_far();
}

}  // namespace
}  // namespace corvanta::apps::cli

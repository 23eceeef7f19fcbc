// The control API of `corvanta run` end to end, driven with curl, in a
// network namespace the test makes with nothing but loopback (so the engine
// stays in compatibility mode). Proxy peers are real microsocks processes;
// the update manifest comes from `python3 -m http.server`.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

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
using testing::in_network_namespace;
using testing::read_file;

// The control API's built-in configuration as a file: what the service runs
// on unless a test writes its own config.yaml into the working folder.
const char* kBuiltInConfig = R"(tun: {}
dns: {}
outbounds:
  - tag: local-socks
    protocol: {type: Socks5, server: 127.0.0.1, port: 10808}
  - tag: direct
    protocol: {type: Direct}
rules:
  - name: Local & LAN Direct
    target_ips: [127.0.0.0/8, 10.0.0.0/8, 192.168.0.0/16]
    outbound: direct
  - name: Edge 浏览器走本地 SOCKS5 代理
    applications: [msedge.exe, edge.exe]
    outbound: local-socks
  - name: Antigravity 全套件走代理
    applications: [Antigravity.exe, language_server.exe, "*antigravity*"]
    outbound: local-socks
  - name: Default
    outbound: direct
)";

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
        return testing::run_program_in_namespace(ns->name(), std::move(argv));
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

    // `before`: a command the service is started through (it must end in
    // exec, so that the service keeps the process).
    void start_service(std::map<std::string, std::string> env = {}, std::vector<std::string> before = {}) {
        if (!std::filesystem::exists(work / "config.yaml")) dir.write("work/config.yaml", kBuiltInConfig);
        env["NO_COLOR"] = "1";
        // Relative: read in the working folder the service starts in.
        auto argv = in_network_namespace(ns->name(), {testing::corvanta_binary().string(), "run", "--config", "config.yaml"});
        argv.insert(argv.begin(), before.begin(), before.end());
        service = std::make_unique<RunningProgram>(ProgramRun{
            argv,
            work,
            env,
            {},
            120});
        ASSERT_TRUE(service->wait_for_output("Corvanta 控制台与集群中枢已启动: http://127.0.0.1:9090"))
            << service->output_so_far();
    }
    // A microsocks inside the namespace on `port`.
    std::unique_ptr<BackgroundProgram> microsocks(std::uint16_t port) {
        auto p = std::make_unique<BackgroundProgram>(
            in_network_namespace(ns->name(), {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}));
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
        if (service) {
            service->signal(SIGINT);
            auto result = service->finish(60);
            EXPECT_EQ(result.status, 0) << result.out << result.err;
        }
        // Whatever still runs in the namespace was started by this test (a
        // restarted service, a web server): end each by its id.
        if (ns) {
            std::istringstream pids(testing::run_program(ProgramRun{{"ip", "netns", "pids", ns->name()}, {}, {}, {}, 20}).out);
            for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
        }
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
    EXPECT_EQ(post("/api/proxies/select", "x"), R"({"message":"请求格式错误","success":false})");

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

    // curl's own connection to the API, as the rules see it. A listing may
    // come from the kernel's table read for another request a moment ago,
    // before this curl connected: polled until one was read after.
    ASSERT_TRUE(eventually("/api/flows", R"("process":"curl")")) << get("/api/flows");
    const auto flows = get("/api/flows");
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

// The system routes: a fresh HOME and XDG folders, the GNOME settings as a
// keyfile, and the update manifest from a web server in the namespace.
class SystemApiInNamespace : public ApiInNamespace {
protected:
    void start_system_service() {
        const auto manifest = dir.write("site/update_manifest.json", R"({"latest_version":"1.7.0","release_notes":["新版本"]})");
        // Signed as a release is, when this build has the tests' key built
        // in (a build given a real release key has none to sign with).
        if (signs_updates) {
            const auto signing = testing::run_program(ProgramRun{
                {std::string(CORVANTA_SOURCE_DIR) + "/scripts/sign-update.py", CORVANTA_UPDATE_TEST_KEY_FILE,
                 manifest.string()}, {}, {}, {}, 30});
            ASSERT_EQ(signing.status, 0) << signing.err;
        }
        const std::string home = dir.path().string();
        start_service({{"HOME", home},
                       {"XDG_CONFIG_HOME", home + "/xdg-config"},
                       {"XDG_DATA_HOME", home + "/xdg-data"},
                       {"GSETTINGS_BACKEND", "keyfile"},
                       {"CORVANTA_UPDATE_URL", "http://127.0.0.1:8000/update_manifest.json"}});
    }
    void start_update_server() {
        web = std::make_unique<BackgroundProgram>(in_network_namespace(ns->name(), {"python3", "-m", "http.server", "8000", "--bind",
                                                                     "127.0.0.1", "--directory",
                                                                     (dir.path() / "site").string()}));
        for (int i = 0; i < 200 && listener_pid(8000) == 0; ++i) ::usleep(50000);
    }
    // The process listening on the port in the namespace; 0 for none.
    pid_t listener_pid(int port) { return testing::listener_pid(ns->name(), port); }

    static constexpr bool signs_updates = std::string_view(CORVANTA_UPDATE_TEST_KEY_FILE) != "";
    std::unique_ptr<BackgroundProgram> web;
};

TEST_F(SystemApiInNamespace, SystemRoutesChangeTheUsersSettingsAndExitEndsCleanly) {
    start_system_service();

    auto update = post("/api/system/check_update", "");
    EXPECT_NE(update.find(R"("has_update":false,"latest_version":"1.6.1")"), std::string::npos) << update;
    start_update_server();
    update = get("/api/system/check_update");
    if (signs_updates) {
        EXPECT_NE(update.find(R"("has_update":true,"latest_version":"1.7.0","level":"recommend")"), std::string::npos)
            << update;
        EXPECT_NE(update.find(R"("release_notes":["新版本"])"), std::string::npos) << update;
    } else {
        EXPECT_NE(update.find(R"("has_update":false,"latest_version":"1.6.1")"), std::string::npos) << update;
    }

    EXPECT_EQ(post("/api/system_proxy", R"({"enabled":true})"),
              R"({"success":true,"enabled":true,"message":"已开启 Windows 系统全局代理: 127.0.0.1:10808"})");
    EXPECT_NE(get("/api/status").find(R"("system_proxy_enabled":true)"), std::string::npos);
    EXPECT_EQ(post("/api/system_proxy", R"({"enabled":false})"),
              R"({"success":true,"enabled":false,"message":"已恢复 Windows 官方原生直连设置"})");
    EXPECT_NE(get("/api/status").find(R"("system_proxy_enabled":false)"), std::string::npos);

    // resolvectl is not installed here: the pool is cleared, the flush fails.
    EXPECT_EQ(post("/api/system/flush_dns", ""),
              R"({"message":"Fake-IP 映射池已清空，但系统 ipconfig /flushdns 执行失败，请检查系统权限。","success":false})");

    const auto entry = dir.path() / "xdg-config/autostart/corvanta.desktop";
    EXPECT_NE(post("/api/system/autostart", R"({"enabled":true})").find(R"("method":"registry")"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_NE(get("/api/system/autostart").find(R"({"enabled":true,"minimized":true,"method":"registry")"),
              std::string::npos);
    EXPECT_NE(post("/api/system/autostart", R"({"enabled":false})").find("已成功关闭开机自启"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(entry));

    auto recorder =
        dir.write("record-args.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n");
    std::filesystem::permissions(recorder, std::filesystem::perms(0755));
    auto launched = post("/api/launch", R"({"app":")" + recorder.string() + R"(","url":"http://example.invalid/"})");
    EXPECT_NE(launched.find(R"("success":true)"), std::string::npos) << launched;
    for (int i = 0; i < 200 && !std::filesystem::exists(recorder.string() + ".args"); ++i) ::usleep(20000);
    EXPECT_EQ(read_file(recorder.string() + ".args"),
              "--proxy-server=socks5://127.0.0.1:10808\n--user-data-dir=" + dir.path().string() +
                  "/xdg-data/Corvanta/EdgeProfile\n--new-window\nhttp://example.invalid/\n");

    EXPECT_EQ(post("/api/system/exit", ""), R"({"message":"正在清理路由并安全退出 Corvanta...","success":true})");
    auto result = service->finish(30);
    service.reset();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Corvanta 已优雅退出并恢复物理网络。"), std::string::npos) << result.out;
}

TEST_F(SystemApiInNamespace, RestartStartsAfreshInTheSameProcessAndUpgradeIsRefused) {
    start_system_service();
    start_update_server();
    const pid_t first = listener_pid(9090);
    ASSERT_NE(first, 0);

    EXPECT_EQ(post("/api/system/restart", ""),
              R"({"message":"正在平滑重启 Corvanta...","restarting":true,"success":true})");
    // The same process starts again: its log loads the configuration a second
    // time, and it serves the control API again.
    auto loads = [&] {
        const std::string out = service->output_so_far();
        int n = 0;
        for (auto at = out.find("加载配置文件"); at != std::string::npos; at = out.find("加载配置文件", at + 1)) ++n;
        return n;
    };
    for (int i = 0; i < 300 && (loads() < 2 || listener_pid(9090) != first); ++i) ::usleep(50000);
    ASSERT_EQ(loads(), 2) << service->output_so_far();
    EXPECT_EQ(listener_pid(9090), first);

    // The command-line program never installs a file over itself: an
    // upgrade is refused whole, records no version and restarts nothing.
    const std::string version_before = read_file(work / "version.json");
    EXPECT_EQ(post("/api/system/upgrade", ""),
              R"({"message":"Corvanta 更新失败: 命令行模式不会替换自身程序，请通过桌面程序在线更新",)"
              R"("restarting":false,"success":false,"version":"1.6.1"})");
    EXPECT_EQ(read_file(work / "version.json"), version_before);
    EXPECT_EQ(listener_pid(9090), first);
    EXPECT_NE(get("/api/status").find(R"("version":"1.6.1")"), std::string::npos);

    // What started it still stops it.
    service->signal(SIGTERM);
    auto result = service->finish(30);
    service.reset();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("捕获到退出信号 (Ctrl+C)，通知引擎终止..."), std::string::npos) << result.out;
}

// A launch asked for by a user that is not the service's: the program runs
// as that user (here `nobody`), never as root.
TEST_F(SystemApiInNamespace, ALaunchRunsWithTheRightsOfWhoAskedNotOurs) {
    start_system_service();
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const auto shared = dir.path() / "shared";
    std::filesystem::create_directory(shared);
    std::filesystem::permissions(shared, std::filesystem::perms(0777));
    const auto recorder = dir.write("shared/record-uid.sh", "#!/bin/sh\nid -u > \"$0.tmp\" && mv \"$0.tmp\" \"$0.uid\"\n");
    std::filesystem::permissions(recorder, std::filesystem::perms(0755));
    const std::string body = R"({"app":")" + recorder.string() + R"(","url":"http://example.invalid/"})";
    const auto record = recorder.string() + ".uid";

    struct Case {
        const char* who;
        std::vector<std::string> as;
        const char* uid;
    } cases[] = {
        {"nobody", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, "65534\n"},
        {"root", {}, "0\n"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        std::filesystem::remove(record, ec);
        std::vector<std::string> argv = c.as;
        argv.insert(argv.end(), {"curl", "-sS", "-m", "10", "--data-binary", body, "http://127.0.0.1:9090/api/launch"});
        const auto reply = run(argv).out;
        ASSERT_NE(reply.find(R"("success":true)"), std::string::npos) << c.who << ": " << reply;
        for (int i = 0; i < 250 && !std::filesystem::exists(record); ++i) ::usleep(20000);
        EXPECT_EQ(read_file(record), c.uid) << c.who;
    }
}

// The working folder belongs to `nobody`, who plants links named as the
// side files' temporary files once were, each to a root-only file. Saving a
// rule, the theme and a failover setting through the API writes none of
// them through a link: the victim keeps its bytes and mode, and every save
// succeeds.
TEST_F(SystemApiInNamespace, SideFilesAreNeverWrittenThroughALinkPlantedInTheFolder) {
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    ASSERT_EQ(::chown(work.c_str(), 65534, 65534), 0);
    const auto victim = dir.write("victim", "root only\n");
    std::filesystem::permissions(victim, std::filesystem::perms(0600));
    const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const char* name : {"config.yaml.tmp", "theme.json.tmp", "version.json.tmp", "update_manifest.json.tmp",
                             "failover_settings.json.tmp", "corvanta-gui.update.tmp.part", "config.yaml.bad"}) {
        auto argv = as_nobody;
        argv.insert(argv.end(), {"ln", "-s", victim.string(), (work / name).string()});
        ASSERT_EQ(run(argv).status, 0) << name;
    }
    start_system_service();

    EXPECT_EQ(post("/api/rules", R"({"rule":{"name":"saved","applications":["app.exe"],"outbound":"direct"}})"),
              R"({"success":true,"message":"分流规则已更新并实时生效"})");
    EXPECT_EQ(post("/api/system/theme", R"({"theme":"dark"})"), R"({"success":true,"theme":"dark"})");
    EXPECT_NE(post("/api/failover/settings", R"({"check_interval_secs":45})").find(R"("check_interval_secs":45)"),
              std::string::npos);

    EXPECT_EQ(read_file(victim), "root only\n");
    EXPECT_EQ(std::filesystem::status(victim).permissions(), std::filesystem::perms(0600));
    EXPECT_NE(read_file(work / "config.yaml").find("app.exe"), std::string::npos);
    EXPECT_NE(read_file(work / "theme.json").find("dark"), std::string::npos);
    EXPECT_NE(read_file(work / "failover_settings.json").find("45"), std::string::npos);
    EXPECT_EQ(std::filesystem::symlink_status(work / "config.yaml").type(), std::filesystem::file_type::regular);
}

// The working folder cannot be written (mounted read-only for the service
// alone; a full disk answers the same): every save says it failed, in its
// route's failure form, and nothing is left in the folder.
TEST_F(SystemApiInNamespace, SavesIntoAFolderThatCannotBeWrittenSayTheyFailed) {
    // Entered again once mounted over: the folder the service starts in is
    // the one beneath the mount.
    start_service({}, {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                       "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && cd \"$0\" && exec \"$@\"",
                       work.string()});
    struct Case {
        const char* path;
        const char* body;
        const char* starts;
    } cases[] = {
        {"/api/rules", R"({"rule":{"name":"saved","applications":["app.exe"],"outbound":"direct"}})",
         R"({"success":false,"message":"更改已实时生效，但未能写入 config.yaml: )"},
        {"/api/system/theme", R"({"theme":"dark"})", R"({"success":false,"message":"主题未能保存到 theme.json: )"},
        {"/api/failover/settings", R"({"check_interval_secs":45})",
         R"({"success":false,"message":"更改已实时生效，但未能写入 failover_settings.json: )"},
    };
    for (const auto& c : cases) {
        const std::string reply = post(c.path, c.body);
        EXPECT_TRUE(reply.starts_with(c.starts)) << c.path << ": " << reply;
        EXPECT_NE(reply.find("Read-only file system (os error 30)"), std::string::npos) << c.path << ": " << reply;
    }
    EXPECT_EQ(get("/api/system/theme"), R"({"theme":"system"})");
    // Nothing but the configuration it was started on.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(work)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"config.yaml"});
}

// Agents whose reports carry huge texts: each is refused, a report longer
// than the route takes before it is read, and the hub's memory stays where
// it was.
TEST_F(SystemApiInNamespace, OversizedAgentReportsLeaveTheHubsMemoryAlone) {
    // Under AddressSanitizer freed blocks wait in its quarantine: without it
    // the resident size shows what the hub keeps.
    const char* asan = std::getenv("ASAN_OPTIONS");
    start_service({{"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0"}});
    const pid_t hub = listener_pid(9090);
    ASSERT_NE(hub, 0);
    auto rss_kib = [hub] {
        std::ifstream status("/proc/" + std::to_string(hub) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        return 0L;
    };
    const std::string huge(1900 * 1024, 'h');
    auto body_file = [&](int i) {
        return dir.write("report.json", R"({"node_id":"big-)" + std::to_string(i) + R"(","hostname":")" + huge +
                                            R"(","os":"Linux","ip":"10.0.0.2","port":1080})");
    };
    auto send = [&](int i) {
        // No "Expect: 100-continue": curl would wait a second for an answer
        // the control API never gives.
        return run({"curl", "-sS", "-m", "10", "-H", "Expect:", "--data-binary", "@" + body_file(i).string(),
                    "http://127.0.0.1:9090/api/agent/register"})
            .out;
    };
    (void)send(-1);  // the first one warms up what stays allocated anyway
    const long before = rss_kib();
    for (int i = 0; i < 50; ++i) {
        const auto reply = send(i);
        ASSERT_EQ(reply, R"({"message":"请求体过大: 此接口最多接受 16384 字节","success":false})") << i;
    }
    // One the route reads is refused by the hub.
    const auto read_report = run({"curl", "-sS", "-m", "10", "--data-binary",
                                  R"({"node_id":"big","hostname":")" + std::string(8000, 'h') +
                                      R"(","os":"Linux","ip":"10.0.0.2","port":1080})",
                                  "http://127.0.0.1:9090/api/agent/register"});
    EXPECT_EQ(read_report.out, R"({"message":"拒绝集群探针上报: 字段 hostname 超过 256 字节","success":false})");
    const long after = rss_kib();
    EXPECT_LE(after, before + 50 * 1024) << before << " KiB -> " << after << " KiB";
    const auto nodes = curl("/api/nodes");
    EXPECT_EQ(nodes.status, 0);
    EXPECT_EQ(nodes.out.find("big-"), std::string::npos);
    EXPECT_LT(nodes.out.size(), 4096u);
}

}  // namespace
}  // namespace corvanta::apps::cli

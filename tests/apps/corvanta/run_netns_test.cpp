// `corvanta run` end to end, in two network namespaces the test makes:
//   host  the computer: runs corvanta and the clients (192.0.2.1)
//   net   the outside: a web server on 203.0.113.10:8080 and a SOCKS5
//               proxy on 198.51.100.1:1080, reached over a veth pair
// curl's connection is captured and sent through the proxy by its rule; a
// second client goes direct. SIGINT ends the service with status 0 and the
// split routes gone.
//
// And the control API's system routes of a service in a namespace with only
// loopback: update check, system proxy, DNS flush, autostart, launch, exit,
// restart and upgrade.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process_runner.hpp"
#include "support/child_process.hpp"
#include "support/network_namespace.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::apps::cli {
namespace {

using testing::BackgroundProgram;
using testing::ProgramRun;
using testing::RunningProgram;
using testing::TempFolder;

// Per process: ctest runs each test of this program as a process of its
// own, possibly at the same time.
const std::string kHost = "cvcli" + std::to_string(::getpid()) + "h";
const std::string kNet = "cvcli" + std::to_string(::getpid()) + "n";

base::Result<base::CommandOutput> sh(const std::vector<std::string>& argv) {
    return platform::system_command_runner().run({argv.front(), {argv.begin() + 1, argv.end()}});
}

bool ok(const std::vector<std::string>& argv) {
    auto out = sh(argv);
    return out && out->success();
}

std::vector<std::string> in_ns(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
}

class RunInNamespaces : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
        TearDown();
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", kHost},
            {"ip", "netns", "add", kNet},
            {"ip", "link", "add", "cvcli-a", "netns", kHost, "type", "veth", "peer", "name", "cvcli-b", "netns", kNet},
            in_ns(kHost, {"ip", "link", "set", "lo", "up"}),
            in_ns(kNet, {"ip", "link", "set", "lo", "up"}),
            in_ns(kHost, {"ip", "addr", "add", "192.0.2.1/24", "dev", "cvcli-a"}),
            in_ns(kNet, {"ip", "addr", "add", "192.0.2.2/24", "dev", "cvcli-b"}),
            in_ns(kHost, {"ip", "link", "set", "cvcli-a", "up"}),
            in_ns(kNet, {"ip", "link", "set", "cvcli-b", "up"}),
            in_ns(kNet, {"ip", "addr", "add", "203.0.113.10/32", "dev", "lo"}),
            in_ns(kNet, {"ip", "addr", "add", "198.51.100.1/32", "dev", "lo"}),
            in_ns(kNet, {"ip", "route", "add", "default", "via", "192.0.2.1"}),
            in_ns(kHost, {"ip", "route", "add", "default", "via", "192.0.2.2"}),
        };
        for (const auto& s : steps) ASSERT_TRUE(ok(s)) << s[3] << " " << s.back();
    }
    void TearDown() override {
        (void)sh({"ip", "netns", "del", kHost});
        (void)sh({"ip", "netns", "del", kNet});
    }
};

const char* kConfig = R"(tun:
  name: cvtun0
  address: 10.255.0.2/24
  mtu: 1500
dns:
  fake_ip: true
outbounds:
  - tag: direct
    protocol: {type: Direct}
  - tag: outside-socks
    protocol: {type: Socks5, server: 198.51.100.1, port: 1080}
rules:
  - name: curl 走代理
    applications: [curl]
    outbound: outside-socks
)";

TEST_F(RunInNamespaces, CapturesSplitsServesTheApiAndRestoresRoutesOnSigint) {
    TempFolder dir;
    auto site = dir.path() / "site";
    std::filesystem::create_directory(site);
    std::ofstream(site / "hello.txt") << "hello from outside\n";
    auto config = dir.write("split.yaml", kConfig);

    BackgroundProgram web(in_ns(kNet, {"python3", "-m", "http.server", "8080", "--bind", "203.0.113.10",
                                       "--directory", site.string()}));
    auto socks_log = dir.path() / "socks.log";
    BackgroundProgram socks(in_ns(kNet, {"sh", "-c", "exec microsocks -i 198.51.100.1 -p 1080 > " +
                                                           socks_log.string() + " 2>&1"}));
    auto listening = [](const std::string& address) {
        for (int i = 0; i < 200; ++i) {
            if (ok(in_ns(kNet, {"sh", "-c", "ss -ltnH | grep -qF '" + address + "'"}))) return true;
            ::usleep(50000);
        }
        return false;
    };
    ASSERT_TRUE(listening("203.0.113.10:8080"));
    ASSERT_TRUE(listening("198.51.100.1:1080"));

    RunningProgram service(ProgramRun{in_ns(kHost, {testing::corvanta_binary().string(), "run", "--config",
                                                   config.string()}),
                                      dir.path(),
                                      {{"NO_COLOR", "1"}},
                                      {},
                                      60});
    ASSERT_TRUE(service.wait_for_output("Corvanta 核心引擎已就绪")) << service.output_so_far();
    ASSERT_TRUE(service.wait_for_output("Corvanta 控制台与集群中枢已启动: http://127.0.0.1:9090"))
        << service.output_so_far();

    auto routes = sh(in_ns(kHost, {"ip", "-4", "route", "show"}));
    ASSERT_TRUE(routes);
    EXPECT_NE(routes->stdout_text.find("0.0.0.0/1"), std::string::npos) << routes->stdout_text;

    auto status = sh(in_ns(kHost, {"curl", "-s", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}",
                                   "http://127.0.0.1:9090/api/status"}));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->stdout_text, "200");

    // curl matches the rule: through the SOCKS5 proxy outside.
    auto fetched = sh(in_ns(kHost, {"curl", "-sS", "-m", "20", "http://203.0.113.10:8080/hello.txt"}));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->stdout_text, "hello from outside\n") << fetched->stderr_text << service.output_so_far();
    // Another program goes direct: the proxy sees only curl's connection.
    auto direct = sh(in_ns(kHost, {"python3", "-c",
                                   "import urllib.request;print(urllib.request.urlopen("
                                   "'http://203.0.113.10:8080/hello.txt',timeout=20).read().decode(),end='')"}));
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->stdout_text, "hello from outside\n");

    service.signal(SIGINT);
    auto result = service.finish(60);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("捕获到退出信号 (Ctrl+C)，通知引擎终止..."), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Corvanta 已优雅退出并恢复物理网络。"), std::string::npos) << result.out;

    routes = sh(in_ns(kHost, {"ip", "-4", "route", "show"}));
    ASSERT_TRUE(routes);
    EXPECT_EQ(routes->stdout_text.find("0.0.0.0/1"), std::string::npos) << routes->stdout_text;
    EXPECT_EQ(routes->stdout_text.find("128.0.0.0/1"), std::string::npos) << routes->stdout_text;

    std::ifstream log(socks_log);
    std::string socks_lines((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = socks_lines.find(needle); at != std::string::npos; at = socks_lines.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("203.0.113.10"), 1u) << socks_lines;
}

TEST_F(RunInNamespaces, BusyControlPortIsAWarningAndTheServiceStillStopsCleanly) {
    TempFolder dir;
    auto config = dir.write("split.yaml", kConfig);
    BackgroundProgram holder(in_ns(kHost, {"python3", "-c",
                                           "import socket,time\n"
                                           "s=socket.socket();s.bind(('127.0.0.1',9090));s.listen();time.sleep(120)"}));
    bool held = false;
    for (int i = 0; i < 200 && !held; ++i) {
        held = ok(in_ns(kHost, {"sh", "-c", "ss -ltnH | grep -qF '127.0.0.1:9090'"}));
        if (!held) ::usleep(50000);
    }
    ASSERT_TRUE(held);

    RunningProgram service(ProgramRun{in_ns(kHost, {testing::corvanta_binary().string(), "run", "-c",
                                                   config.string()}),
                                      dir.path(),
                                      {{"NO_COLOR", "1"}},
                                      {},
                                      60});
    ASSERT_TRUE(service.wait_for_output("Corvanta 核心引擎已就绪")) << service.output_so_far();
    ASSERT_TRUE(service.wait_for_output(" WARN corvanta: 控制台服务退出: Address already in use\n"))
        << service.output_so_far();
    service.signal(SIGTERM);
    auto result = service.finish(60);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Corvanta 已优雅退出并恢复物理网络。"), std::string::npos) << result.out;
}

// A namespace with only loopback, a fresh folder for the service (its side
// files, XDG folders and the GNOME settings as a keyfile) and a web server
// for the update manifest.
class ControlInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
        ns_ = std::make_unique<testing::ScopedNetworkNamespace>("cvctl" + std::to_string(::getpid()));
        ASSERT_TRUE(ns_->created());
        ASSERT_TRUE(ok(in_ns(ns(), {"ip", "link", "set", "lo", "up"})));
        config_ = dir_.write("split.yaml", kConfig);
        std::filesystem::create_directory(dir_.path() / "site");
        dir_.write("site/update_manifest.json", R"({"latest_version":"1.7.0","release_notes":["新版本"]})");
    }
    void TearDown() override {
        if (!ns_) return;
        // Whatever still runs in the namespace was started by this test (a
        // restarted service, the web server): end each by its id.
        if (auto pids = sh({"ip", "netns", "pids", ns()})) {
            std::istringstream list(pids->stdout_text);
            for (pid_t pid; list >> pid;) ::kill(pid, SIGKILL);
        }
    }

    const std::string& ns() const { return ns_->name(); }
    std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }

    std::unique_ptr<RunningProgram> start_service() {
        const std::string work = dir_.path().string();
        auto service = std::make_unique<RunningProgram>(
            ProgramRun{in_ns(ns(), {testing::corvanta_binary().string(), "run", "--config", config_.string()}),
                       dir_.path(),
                       {{"NO_COLOR", "1"},
                        {"HOME", work},
                        {"XDG_CONFIG_HOME", work + "/xdg-config"},
                        {"XDG_DATA_HOME", work + "/xdg-data"},
                        {"GSETTINGS_BACKEND", "keyfile"},
                        {"CORVANTA_UPDATE_URL", "http://127.0.0.1:8000/update_manifest.json"}},
                       {},
                       90});
        return service;
    }
    void start_update_server() {
        web_ = std::make_unique<BackgroundProgram>(in_ns(
            ns(), {"python3", "-m", "http.server", "8000", "--bind", "127.0.0.1", "--directory", path("site").string()}));
        for (int i = 0; i < 200 && listener_pid(8000) == 0; ++i) ::usleep(50000);
    }

    std::string api(const std::string& method, const std::string& route, const std::string& body = "") {
        std::vector<std::string> argv = {"curl", "-sS", "-m", "30", "-X", method, "http://127.0.0.1:9090" + route};
        if (method == "POST") argv.insert(argv.end(), {"--data-binary", body});
        auto out = sh(in_ns(ns(), argv));
        return out ? out->stdout_text : "";
    }
    // The process listening on the port in the namespace; 0 for none.
    pid_t listener_pid(int port) {
        auto out = sh(in_ns(ns(), {"ss", "-ltnpH", "sport = :" + std::to_string(port)}));
        if (!out) return 0;
        auto at = out->stdout_text.find("pid=");
        return at == std::string::npos ? 0 : std::atoi(out->stdout_text.c_str() + at + 4);
    }
    // Waits (bounded) for a listener on 9090 other than `old`.
    pid_t new_listener(pid_t old) {
        for (int i = 0; i < 300; ++i) {
            pid_t pid = listener_pid(9090);
            if (pid != 0 && pid != old) return pid;
            ::usleep(50000);
        }
        return 0;
    }
    // Gone, or a zombie that only waits to be collected.
    static bool wait_until_ended(pid_t pid) {
        for (int i = 0; i < 200; ++i) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text;
            if (!std::getline(stat, text) || text.substr(text.rfind(')') + 2, 1) == "Z") return true;
            ::usleep(50000);
        }
        return false;
    }

    TempFolder dir_;
    std::filesystem::path config_;
    std::unique_ptr<testing::ScopedNetworkNamespace> ns_;
    std::unique_ptr<BackgroundProgram> web_;
};

TEST_F(ControlInNamespace, SystemRoutesChangeTheUsersSettingsAndExitEndsCleanly) {
    auto service = start_service();
    ASSERT_TRUE(service->wait_for_output("Corvanta 控制台与集群中枢已启动: http://127.0.0.1:9090"))
        << service->output_so_far();

    auto update = api("POST", "/api/system/check_update");
    EXPECT_NE(update.find("\"has_update\":false,\"latest_version\":\"1.6.1\""), std::string::npos) << update;
    start_update_server();
    update = api("GET", "/api/system/check_update");
    EXPECT_NE(update.find("\"has_update\":true,\"latest_version\":\"1.7.0\",\"level\":\"recommend\""),
              std::string::npos)
        << update;
    EXPECT_NE(update.find("\"release_notes\":[\"新版本\"]"), std::string::npos) << update;

    EXPECT_EQ(api("POST", "/api/system_proxy", R"({"enabled":true})"),
              R"({"success":true,"enabled":true,"message":"已开启 Windows 系统全局代理: 127.0.0.1:10808"})");
    EXPECT_NE(api("GET", "/api/status").find("\"system_proxy_enabled\":true"), std::string::npos);
    EXPECT_EQ(api("POST", "/api/system_proxy", R"({"enabled":false})"),
              R"({"success":true,"enabled":false,"message":"已恢复 Windows 官方原生直连设置"})");
    EXPECT_NE(api("GET", "/api/status").find("\"system_proxy_enabled\":false"), std::string::npos);

    // resolvectl is not installed here: the pool is cleared, the flush fails.
    EXPECT_EQ(api("POST", "/api/system/flush_dns"),
              R"({"message":"Fake-IP 映射池已清空，但系统 ipconfig /flushdns 执行失败，请检查系统权限。","success":false})");

    const auto entry = path("xdg-config/autostart/corvanta.desktop");
    EXPECT_NE(api("POST", "/api/system/autostart", R"({"enabled":true})").find("\"method\":\"registry\""),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_NE(api("GET", "/api/system/autostart").find(R"({"enabled":true,"minimized":true,"method":"registry")"),
              std::string::npos);
    EXPECT_NE(api("POST", "/api/system/autostart", R"({"enabled":false})").find("已成功关闭开机自启"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(entry));

    auto recorder = dir_.write("record-args.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n");
    std::filesystem::permissions(recorder, std::filesystem::perms(0755));
    auto launched = api("POST", "/api/launch", R"({"app":")" + recorder.string() + R"(","url":"http://example.invalid/"})");
    EXPECT_NE(launched.find("\"success\":true"), std::string::npos) << launched;
    for (int i = 0; i < 200 && !std::filesystem::exists(recorder.string() + ".args"); ++i) ::usleep(20000);
    EXPECT_EQ(dir_.read("record-args.sh.args"), "--proxy-server=socks5://127.0.0.1:10808\n--user-data-dir=" +
                                                    dir_.path().string() +
                                                    "/xdg-data/Corvanta/EdgeProfile\n--new-window\nhttp://example.invalid/\n");

    EXPECT_EQ(api("POST", "/api/system/exit"), R"({"message":"正在清理路由并安全退出 Corvanta...","success":true})");
    auto result = service->finish(30);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Corvanta 已优雅退出并恢复物理网络。"), std::string::npos) << result.out;
}

TEST_F(ControlInNamespace, RestartAndUpgradeHandOverToANewProcess) {
    start_update_server();
    auto service = start_service();
    ASSERT_TRUE(service->wait_for_output("Corvanta 控制台与集群中枢已启动: http://127.0.0.1:9090"))
        << service->output_so_far();
    const pid_t first = listener_pid(9090);
    ASSERT_NE(first, 0);

    EXPECT_EQ(api("POST", "/api/system/restart"), R"({"message":"正在平滑重启 Corvanta...","restarting":true,"success":true})");
    const pid_t second = new_listener(first);
    ASSERT_NE(second, 0) << service->output_so_far();
    EXPECT_TRUE(wait_until_ended(first));

    auto upgraded = api("POST", "/api/system/upgrade");
    EXPECT_EQ(upgraded,
              R"({"message":"Corvanta v1.7.0 更新已完成，正在重新启动应用...","restarting":true,"success":true,"version":"1.7.0"})");
    EXPECT_EQ(dir_.read("version.json"), "{\n  \"version\": \"1.7.0\",\n  \"updated_at\": \"2026-10-14 15:08:00\"\n}");
    const pid_t third = new_listener(second);
    ASSERT_NE(third, 0) << service->output_so_far();
    EXPECT_NE(api("GET", "/api/status").find("\"version\":\"1.7.0\""), std::string::npos);

    ::kill(third, SIGTERM);
    EXPECT_TRUE(wait_until_ended(third));
    auto result = service->finish(30);
    EXPECT_NE(result.out.find("捕获到退出信号 (Ctrl+C)，通知引擎终止..."), std::string::npos) << result.out;
}

}  // namespace
}  // namespace corvanta::apps::cli

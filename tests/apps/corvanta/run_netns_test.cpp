// `corvanta run` end to end, in two network namespaces the test makes:
//   host  the computer: runs corvanta and the clients (192.0.2.1)
//   net   the outside: a web server on 203.0.113.10:8080 and a SOCKS5
//               proxy on 198.51.100.1:1080, reached over a veth pair
// curl's connection is captured and sent through the proxy by its rule; a
// second client goes direct. SIGINT ends the service with status 0 and the
// split routes gone.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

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
// With process id 4321 the names are cvcli4321h and cvcli4321n. The fixture, the outside servers
// and the tests all reach the namespaces through these two constants.
const std::string kNet = "cvcli" + std::to_string(::getpid()) + "n";

// Runs the program argv.front() with the remaining items as its arguments. No shell is involved
// despite the name, so a command with a pipe has to be given as "sh", "-c" and a string. `argv`
// must not be empty.
base::Result<base::CommandOutput> sh(const std::vector<std::string>& argv) {
    return platform::system_command_runner().run({argv.front(), {argv.begin() + 1, argv.end()}});
}

// True when the command could be run and also succeeded. Callers that need its output use sh() and
// check the result themselves.
bool ok(const std::vector<std::string>& argv) {
    auto out = sh(argv);
    return out && out->success();
}

using testing::add_test_namespace;
using testing::delete_test_namespace;
using testing::in_network_namespace;

// Polls (bounded) until a server of the outside namespace listens there.
bool listening_outside(const std::string& address) {
    // 200 rounds with 50 ms between them, so at least 10 seconds before giving up.
    for (int i = 0; i < 200; ++i) {
        // Sockets belong to a network namespace, so ss has to run inside kNet to see these
        // servers. grep -F takes the dots of the address literally.
        if (ok(in_network_namespace(kNet, {"sh", "-c", "ss -ltnH | grep -qF '" + address + "'"}))) return true;
        ::usleep(50000);
    }
    return false;
}

// How often `needle` occurs in the file.
std::size_t count_in_file(const std::filesystem::path& file, const std::string& needle) {
    // A file that cannot be opened reads as empty text, so the count is 0 and not an error.
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
    // twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Builds the two namespaces afresh for each test and removes them afterwards, so routes and
// listeners of one test cannot reach the next.
class RunInNamespaces : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp and gtest then leaves out the test body, so without root the
        // tests are reported as skipped, not failed.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
        // A killed process that had the same id may have left namespaces of these names behind,
        // and adding them again would then fail.
        TearDown();
        ASSERT_TRUE(add_test_namespace(kHost) && add_test_namespace(kNet));
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "add", "cvcli-a", "netns", kHost, "type", "veth", "peer", "name", "cvcli-b", "netns", kNet},
            in_network_namespace(kHost, {"ip", "link", "set", "lo", "up"}),
            in_network_namespace(kNet, {"ip", "link", "set", "lo", "up"}),
            in_network_namespace(kHost, {"ip", "addr", "add", "192.0.2.1/24", "dev", "cvcli-a"}),
            in_network_namespace(kNet, {"ip", "addr", "add", "192.0.2.2/24", "dev", "cvcli-b"}),
            in_network_namespace(kHost, {"ip", "link", "set", "cvcli-a", "up"}),
            in_network_namespace(kNet, {"ip", "link", "set", "cvcli-b", "up"}),
            in_network_namespace(kNet, {"ip", "addr", "add", "203.0.113.10/32", "dev", "lo"}),
            in_network_namespace(kNet, {"ip", "addr", "add", "198.51.100.1/32", "dev", "lo"}),
            in_network_namespace(kNet, {"ip", "route", "add", "default", "via", "192.0.2.1"}),
            in_network_namespace(kHost, {"ip", "route", "add", "default", "via", "192.0.2.2"}),
        };
        // Later steps build on earlier ones, so the first failure ends SetUp, and gtest then does
        // not run the test body. The message names a part of the command and its last word.
        for (const auto& s : steps) ASSERT_TRUE(ok(s)) << s[3] << " " << s.back();
    }
    // gtest also calls this after a skipped or failed SetUp, when one or both namespaces may not
    // exist.
    void TearDown() override {
        delete_test_namespace(kHost);
        delete_test_namespace(kNet);
    }
};

// The outside's servers: hello.txt over HTTP on 203.0.113.10:8080, and a
// SOCKS5 proxy on 198.51.100.1:1080 that logs each connection to socks.log
// in `dir`.
struct OutsidePeers {
    // Starts both servers and returns without waiting for them. Call ready() before sending
    // traffic, or the first connection may be refused.
    explicit OutsidePeers(const TempFolder& dir)
        : socks_log(dir.path() / "socks.log"),
          site(make_site(dir.path() / "site")),
          web(in_network_namespace(kNet, {"python3", "-m", "http.server", "8080", "--bind", "203.0.113.10", "--directory",
                           site.string()})),
          socks(in_network_namespace(kNet, {"sh", "-c", "exec microsocks -i 198.51.100.1 -p 1080 > " + socks_log.string() + " 2>&1"})) {}
    // Waits for the web server and then for the proxy, each with its own bound. If the first does
    // not come up, the second is not tried.
    bool ready() const { return listening_outside("203.0.113.10:8080") && listening_outside("198.51.100.1:1080"); }

    // Runs while `site` is being initialised, so hello.txt is on disk before the web server
    // starts.
    static std::filesystem::path make_site(std::filesystem::path site) {
        std::filesystem::create_directory(site);
        std::ofstream(site / "hello.txt") << "hello from outside\n";
        return site;
    }

    // Keep the order of these members. They are initialised as declared, and `web` needs the path
    // in `site` while `socks` needs the one in `socks_log`.
    std::filesystem::path socks_log;
    std::filesystem::path site;
    BackgroundProgram web;
    // The shell is there for the redirection into the log. Its exec replaces it with microsocks,
    // so the process held here is the proxy itself and not a shell around it.
    BackgroundProgram socks;
};

// `direct` comes first and so is the default outbound. With a single rule for curl, a client under
// another name goes direct.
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
    auto config = dir.write("split.yaml", kConfig);
    OutsidePeers outside(dir);
    ASSERT_TRUE(outside.ready());
    const auto& socks_log = outside.socks_log;

    // The service runs inside the host namespace, so its routes and its port 9090 do not touch the
    // machine. Its limit is 60 seconds, as it must outlive the fetches below.
    RunningProgram service(ProgramRun{in_network_namespace(kHost, {testing::corvanta_binary().string(), "run", "--config",
                                                   config.string()}),
                                      dir.path(),
                                      {{"NO_COLOR", "1"}},
                                      {},
                                      60});
    // Both messages are awaited: the engine must be ready before traffic is captured, and the
    // control API before it is asked for its status.
    ASSERT_TRUE(service.wait_for_output("Corvanta 核心引擎已就绪")) << service.output_so_far();
    ASSERT_TRUE(service.wait_for_output("Corvanta 控制台与集群中枢已启动: http://127.0.0.1:9090"))
        << service.output_so_far();

    auto routes = sh(in_network_namespace(kHost, {"ip", "-4", "route", "show"}));
    ASSERT_TRUE(routes);
    EXPECT_NE(routes->stdout_text.find("0.0.0.0/1"), std::string::npos) << routes->stdout_text;

    // The body goes to /dev/null and -w prints the status code, so standard output is exactly
    // "200" on success.
    auto status = sh(in_network_namespace(kHost, {"curl", "-s", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}",
                                   "http://127.0.0.1:9090/api/status"}));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->stdout_text, "200");

    // curl matches the rule: through the SOCKS5 proxy outside.
    auto fetched = sh(in_network_namespace(kHost, {"curl", "-sS", "-m", "20", "http://203.0.113.10:8080/hello.txt"}));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->stdout_text, "hello from outside\n") << fetched->stderr_text << service.output_so_far();
    // Another program goes direct: the proxy sees only curl's connection.
    auto direct = sh(in_network_namespace(kHost, {"python3", "-c",
                                   "import urllib.request;print(urllib.request.urlopen("
                                   "'http://203.0.113.10:8080/hello.txt',timeout=20).read().decode(),end='')"}));
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->stdout_text, "hello from outside\n");

    service.signal(SIGINT);
    auto result = service.finish(60);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("捕获到退出信号 (Ctrl+C)，通知引擎终止..."), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Corvanta 已优雅退出并恢复物理网络。"), std::string::npos) << result.out;

    // Read again after the service has ended. Both halves must be gone, or the host would keep
    // sending traffic to an interface that nobody serves.
    routes = sh(in_network_namespace(kHost, {"ip", "-4", "route", "show"}));
    ASSERT_TRUE(routes);
    EXPECT_EQ(routes->stdout_text.find("0.0.0.0/1"), std::string::npos) << routes->stdout_text;
    EXPECT_EQ(routes->stdout_text.find("128.0.0.0/1"), std::string::npos) << routes->stdout_text;

    // Counted after both fetches. Had python3 gone through the proxy as well, the address would be
    // there twice.
    EXPECT_EQ(count_in_file(socks_log, "203.0.113.10"), 1u);
}

// With --config naming the control API's own file, a rule saved through the
// API is what the engine applies to the next connection.
TEST_F(RunInNamespaces, RuleSavedThroughTheApiAppliesToTheNextConnection) {
    TempFolder dir;
    // Named config.yaml in the working folder of the service, because that is the file the control
    // API saves to. Under another name the saved rule would not reach the engine.
    dir.write("config.yaml", kConfig);
    OutsidePeers outside(dir);
    ASSERT_TRUE(outside.ready());
    const auto& socks_log = outside.socks_log;

    RunningProgram service(ProgramRun{in_network_namespace(kHost, {testing::corvanta_binary().string(), "run", "--config",
                                                   "config.yaml"}),
                                      dir.path(),
                                      {{"NO_COLOR", "1"}},
                                      {},
                                      60});
    ASSERT_TRUE(service.wait_for_output("Corvanta 核心引擎已就绪")) << service.output_so_far();
    ASSERT_TRUE(service.wait_for_output("Corvanta 控制台与集群中枢已启动")) << service.output_so_far();
    // The phrase says that the console API does not read something. It must be absent, since the
    // engine and the API share one file here.
    EXPECT_EQ(service.output_so_far().find("控制台 API 不读取"), std::string::npos) << service.output_so_far();

    // A command that could not be run gives an empty string, which fails the comparison at the
    // call instead of dereferencing an empty result.
    auto fetch = [] {
        auto r = sh(in_network_namespace(kHost, {"curl", "-sS", "-m", "20", "http://203.0.113.10:8080/hello.txt"}));
        return r ? r->stdout_text : std::string();
    };
    auto proxied_connections = [&] { return count_in_file(socks_log, "203.0.113.10"); };
    EXPECT_EQ(fetch(), "hello from outside\n") << service.output_so_far();
    // The starting point: the first fetch matched the proxy rule and left one entry in the log.
    EXPECT_EQ(proxied_connections(), 1u);

    // Index 0 is the single rule in the file. The new one still matches curl but names `direct`,
    // so the outbound is what changes for the next fetch.
    auto saved = sh(in_network_namespace(kHost, {"curl", "-sS", "-m", "10", "-X", "POST", "--data",
                                  R"({"index":0,"rule":{"name":"curl 直连","applications":["curl"],"outbound":"direct"}})",
                                  "http://127.0.0.1:9090/api/rules"}));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->stdout_text, R"({"success":true,"message":"分流规则已更新并实时生效"})");
    // Direct now: the proxy sees no second connection.
    EXPECT_EQ(fetch(), "hello from outside\n") << service.output_so_far();
    // Still 1: the second fetch succeeded without a new entry, so it did not pass the proxy.
    EXPECT_EQ(proxied_connections(), 1u) << service.output_so_far();
    // Direct is also what curl would get with no rule at all. The name of the new rule in the log
    // shows that this rule made the choice.
    EXPECT_NE(service.output_so_far().find("[curl 直连]"), std::string::npos) << service.output_so_far();

    service.signal(SIGINT);
    EXPECT_EQ(service.finish(60).status, 0);
}

TEST_F(RunInNamespaces, BusyControlPortIsAWarningAndTheServiceStillStopsCleanly) {
    TempFolder dir;
    auto config = dir.write("split.yaml", kConfig);
    // Takes the control port inside the host namespace before the service starts. It holds it for
    // 120 seconds, longer than the 60 second limit of the service.
    BackgroundProgram holder(in_network_namespace(kHost, {"python3", "-c",
                                           "import socket,time\n"
                                           "s=socket.socket();s.bind(('127.0.0.1',9090));s.listen();time.sleep(120)"}));
    bool held = false;
    // Waits at least 10 seconds for the port to be taken. Without this the service could bind it
    // first and no warning would come. listening_outside() cannot be used, as it looks into the
    // other namespace.
    for (int i = 0; i < 200 && !held; ++i) {
        held = ok(in_network_namespace(kHost, {"sh", "-c", "ss -ltnH | grep -qF '127.0.0.1:9090'"}));
        if (!held) ::usleep(50000);
    }
    ASSERT_TRUE(held);

    RunningProgram service(ProgramRun{in_network_namespace(kHost, {testing::corvanta_binary().string(), "run", "-c",
                                                   config.string()}),
                                      dir.path(),
                                      {{"NO_COLOR", "1"}},
                                      {},
                                      60});
    // The engine must become ready although the control API cannot start.
    ASSERT_TRUE(service.wait_for_output("Corvanta 核心引擎已就绪")) << service.output_so_far();
    ASSERT_TRUE(service.wait_for_output(" WARN corvanta: 控制台服务退出: Address already in use\n"))
        << service.output_so_far();
    // SIGTERM here, where the other tests send SIGINT. Both must lead to the same orderly end with
    // status 0.
    service.signal(SIGTERM);
    auto result = service.finish(60);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Corvanta 已优雅退出并恢复物理网络。"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace corvanta::apps::cli

// Who may use each route, through a running server whose process lookup and
// accounts the test sets: every route that changes the configuration or acts
// with the service's rights against every kind of requester, the routes that
// stay open, and which outbounds count as proxies on this computer.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/routes/relayed_peer.hpp"
#include "control/routes/route_access.hpp"
#include "control/server_fixture.hpp"
#include "fakes/fake_accounts.hpp"
#include "fakes/fake_launcher_host.hpp"
#include "fakes/fake_process_actions.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "health/agent_hub.hpp"
#include "platform/current_process.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

namespace fs = std::filesystem;
using testing::reply_body;

constexpr const char* kConfig =
    "tun:\n  name: corvanta\ndns:\n  fake_ip: true\n"
    "outbounds:\n"
    "  - tag: direct\n    protocol:\n      type: Direct\n"
    "  - tag: local-socks\n    protocol:\n      type: Socks5\n      server: 127.0.0.1\n      port: 1080\n"
    "rules:\n"
    "  - name: first\n    outbound: direct\n"
    "  - name: Default\n    outbound: direct\n";

// A requester as the process lookup sees it: the socket's user, and the
// process that holds the socket.
struct Requester {
    const char* name;
    std::optional<std::uint32_t> uid;
    std::optional<proto::ProcessInfo> holder;
    std::optional<std::string> refusal;  // none: served
};

// A route, and its failure form around a reason.
struct Route {
    const char* method;
    const char* path;
    std::string body;
    std::function<std::string(const std::string&)> failure;
};

std::string success_first(const std::string& why) { return R"({"success":false,"message":")" + why + "\"}"; }
std::string message_first(const std::string& why) { return R"({"message":")" + why + R"(","success":false})"; }

class WhoMayAsk : public ::testing::Test {
protected:
    WhoMayAsk()
        : no_update_server("CORVANTA_UPDATE_URL",
                           "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/m.json"),
          xdg("XDG_CONFIG_HOME", (dir.path() / "xdg").string()) {
        dir.write("config.yaml", kConfig);
        accounts->service = platform::Account{"0"};
        accounts->owners[(dir.path() / "config.yaml").lexically_normal()] = platform::Account{"1000"};
        launcher->files = {"/opt/browser"};
        sniffer->holder = testing::process_info("curl", "/usr/bin/curl", 4242);
        // The local proxy listens at the address of outbound "local-socks",
        // and so does its pre-forked worker, which shares its listener.
        const auto at = *base::SocketAddr::parse("127.0.0.1:1080");
        sniffer->listeners = {{777, at, 0}, {778, at, 0}};
    }
    ApiServer::Options options() {
        ApiServer::Options o;
        o.accounts = accounts;
        o.process = process;
        o.launcher = launcher;
        return o;
    }
    void ask_as(const Requester& who) {
        sniffer->requester.reset();
        if (who.uid) sniffer->requester = platform::Requester{*who.uid, std::nullopt};
        sniffer->holder = who.holder;
    }
    std::string send(testing::RunningServer& server, const Route& route) {
        const std::string request = std::string(route.method) + " " + route.path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                    std::to_string(route.body.size()) + "\r\n\r\n" + route.body;
        return testing::exchange(server.port(), request);
    }

    testing::TempFolder dir;
    testing::ScopedEnv no_update_server;
    testing::ScopedEnv xdg;
    std::shared_ptr<testing::FakeAccounts> accounts = std::make_shared<testing::FakeAccounts>();
    std::shared_ptr<testing::FakeProcessSniffer> sniffer = std::make_shared<testing::FakeProcessSniffer>();
    std::shared_ptr<testing::FakeProcessActions> process = std::make_shared<testing::FakeProcessActions>();
    std::shared_ptr<testing::FakeLauncherHost> launcher =
        std::make_shared<testing::FakeLauncherHost>(launcher::HostRules::Linux);
};

const std::vector<Route>& changing_routes() {
    static const std::vector<Route> routes = {
        {"POST", "/api/rules", R"({"rule":{"name":"x","outbound":"direct"}})", success_first},
        {"DELETE", "/api/rules?index=0", "", success_first},
        {"POST", "/api/rules/reorder", R"({"from_index":0,"to_index":1})", success_first},
        {"POST", "/api/rules/assign", R"({"apps":["a.exe"],"outbound":"local-socks"})", success_first},
        {"POST", "/api/rules/preset", R"({"preset_id":"ai_dev"})", message_first},
        // A node that nothing serves: the probe of all nodes ends at once.
        {"POST", "/api/proxies/save",
         R"({"tag":"mine","server":"127.0.0.1","port":)" + std::to_string(testing::closed_loopback_port()) + "}",
         message_first},
        {"POST", "/api/proxies/select", R"({"tag":"local-socks"})", message_first},
        {"POST", "/api/proxies/delete", R"({"tag":"local-socks"})", message_first},
        {"POST", "/api/proxies/test_all", "",
         [](const std::string& why) {
             return R"({"failover_event":null,"message":")" + why + R"(","nodes":[],"success":false})";
         }},
        {"POST", "/api/failover/settings", R"({"enabled":false})", success_first},
        {"POST", "/api/system/theme", R"({"theme":"dark"})", success_first},
        {"POST", "/api/system_proxy", R"({"enabled":true,"proxy":"127.0.0.1:1080"})",
         [](const std::string& why) { return success_first("设置系统代理失败: " + why); }},
        {"POST", "/api/system/autostart", R"({"enabled":true})", message_first},
        {"POST", "/api/system/flush_dns", "", message_first},
        {"POST", "/api/system/upgrade", "",
         [](const std::string& why) {
             return R"({"message":"Corvanta 更新失败: )" + why +
                    R"(","restarting":false,"success":false,"version":"1.6.1"})";
         }},
        {"POST", "/api/system/restart", "",
         [](const std::string& why) { return R"({"message":")" + why + R"(","restarting":false,"success":false})"; }},
        {"POST", "/api/system/exit", "", message_first},
    };
    return routes;
}

const Route kLaunch{"POST", "/api/launch", R"({"app":"/opt/browser"})",
                    [](const std::string& why) { return message_first("启动应用程序失败: " + why); }};

const std::vector<Requester>& requesters() {
    static const std::vector<Requester> all = {
        {"the service's account", 0, testing::process_info("curl", "/usr/bin/curl", 4242), std::nullopt},
        {"config.yaml's owner", 1000, testing::process_info("curl", "/usr/bin/curl", 4242), std::nullopt},
        {"another user", 65534, testing::process_info("curl", "/usr/bin/curl", 4243), kNotOwnerRefusal},
        {"nobody found", std::nullopt, std::nullopt, kUnknownRequesterRefusal},
        {"our own process", 0, testing::process_info("corvanta", "/opt/corvanta", platform::current_process_id()),
         kRelayedRequestRefusal},
        {"an agent", 0, testing::process_info("corvanta-agent", "/usr/local/bin/corvanta-agent", 4321),
         kRelayedRequestRefusal},
        {"a local proxy", 0, testing::process_info("microsocks", "/usr/bin/microsocks", 777),
         local_proxy_refusal("local-socks")},
        {"a local proxy's worker", 0, testing::process_info("proxy-worker", "/usr/sbin/proxyd", 778),
         local_proxy_refusal("local-socks")},
    };
    return all;
}

// Refused before the handler runs, each route in its own failure form with
// 403; the configuration, the side files, the system and the process are
// left as they were. The service's account and the file's owner are served.
TEST_F(WhoMayAsk, ChangesOnlyByTheServiceOrTheConfigOwnerAndNeverThroughARelay) {
    testing::RunningServer server(dir.path(), options(), 0, sniffer);
    for (const auto& who : requesters()) {
        if (!who.refusal) continue;
        ask_as(who);
        for (const auto& r : changing_routes()) {
            const std::string reply = send(server, r);
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r.path << " by " << who.name;
            EXPECT_EQ(reply_body(reply), r.failure(*who.refusal)) << r.path << " by " << who.name;
        }
    }
    EXPECT_EQ(dir.read("config.yaml"), kConfig);
    EXPECT_FALSE(fs::exists(dir.path() / "theme.json"));
    EXPECT_FALSE(fs::exists(dir.path() / "failover_settings.json"));
    EXPECT_FALSE(fs::exists(dir.path() / "xdg" / "autostart" / "corvanta.desktop"));
    EXPECT_TRUE(server.commands().commands().empty());
    EXPECT_TRUE(process->events().empty());

    for (const auto& who : requesters()) {
        if (who.refusal) continue;
        ask_as(who);
        for (const auto& r : changing_routes()) {
            const std::string reply = send(server, r);
            EXPECT_FALSE(reply.starts_with("HTTP/1.1 403")) << r.path << " by " << who.name << ": " << reply;
        }
    }
    EXPECT_NE(dir.read("config.yaml"), kConfig);
    EXPECT_TRUE(process->wait_for_end());
}

// The relay check tells the process lookup where relays can be: this
// process, the agent by its image and the addresses and ports of the
// proxies on this computer, in configuration order; the lookup looks among those only.
TEST_F(WhoMayAsk, RelayCheckNamesWhereRelaysCanBe) {
    std::string config = kConfig;
    config.insert(config.find("rules:"),
                  "  - tag: remote\n    protocol:\n      type: Socks5\n      server: 192.0.2.1\n      port: 1081\n"
                  "  - tag: local-http\n    protocol:\n      type: Http\n      server: localhost\n      port: 3128\n");
    dir.write("config.yaml", config);
    testing::RunningServer server(dir.path(), options(), 0, sniffer);
    ask_as(requesters()[0]);
    EXPECT_TRUE(send(server, changing_routes()[10]).starts_with("HTTP/1.1 200 OK\r\n"));  // the theme
    std::lock_guard lock(sniffer->asked_mu);
    ASSERT_EQ(sniffer->relay_asked.size(), 1u);
    const sniffer::RelayCandidates& asked = sniffer->relay_asked[0];
    EXPECT_EQ(asked.own_pid, platform::current_process_id());
    EXPECT_EQ(asked.proxy_listeners, (std::vector<base::SocketAddr>{*base::SocketAddr::parse("127.0.0.1:1080"),
                                                                     *base::SocketAddr::parse("127.0.0.1:3128")}));
    ASSERT_TRUE(asked.relays_by_image);
    EXPECT_TRUE(asked.relays_by_image(testing::process_info("x", "/usr/local/bin/corvanta-agent", 4321)));
    EXPECT_FALSE(asked.relays_by_image(testing::process_info("corvanta-agent", "/usr/bin/curl", 4321)));
}

// Without a configuration file only the service's own account may change it.
TEST_F(WhoMayAsk, WithoutAConfigFileOnlyTheServiceAccount) {
    fs::remove(dir.path() / "config.yaml");
    accounts->owners.clear();
    testing::RunningServer server(dir.path(), options(), 0, sniffer);
    const Route& save = changing_routes().front();
    ask_as(requesters()[1]);
    const std::string refused = send(server, save);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_EQ(reply_body(refused), save.failure(kNotOwnerRefusal));
    EXPECT_FALSE(fs::exists(dir.path() / "config.yaml"));
    ask_as(requesters()[0]);
    EXPECT_EQ(reply_body(send(server, save)),
              R"({"success":true,"message":"分流规则已更新并实时生效"})");
}

// Reads, probes, agents' reports and the launch (which runs as whoever
// asked) stay open to every user; the launch alone still refuses relays.
TEST_F(WhoMayAsk, ReadsProbesReportsAndLaunchesStayOpen) {
    launcher->homes[65534] = "/nonexistent";
    testing::RunningServer server(dir.path(), options(), 0, sniffer);
    const Route open[] = {
        {"GET", "/api/rules", "", {}},
        {"GET", "/api/status", "", {}},
        {"GET", "/api/failover/settings", "", {}},
        {"GET", "/api/system/check_update", "", {}},
        {"POST", "/api/system/check_update", "", {}},
        {"POST", "/api/proxies/test", R"({"server":"127.0.0.1","port":1})", {}},
        {"POST", "/api/agent/register", R"({"node_id":"n1","hostname":"h","os":"linux","ip":"192.0.2.9","port":1080})", {}},
        {"POST", "/api/agent/heartbeat", R"({"node_id":"n1"})", {}},
    };
    for (const auto& who : requesters()) {
        ask_as(who);
        for (const auto& r : open) {
            const std::string reply = send(server, r);
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << r.method << " " << r.path << " by " << who.name;
        }
        const std::string launched = send(server, kLaunch);
        const bool relayed = who.refusal && *who.refusal != kNotOwnerRefusal && *who.refusal != kUnknownRequesterRefusal;
        if (relayed) {
            EXPECT_TRUE(launched.starts_with("HTTP/1.1 403 Forbidden\r\n")) << who.name;
            EXPECT_EQ(reply_body(launched), kLaunch.failure(*who.refusal)) << who.name;
        } else {
            EXPECT_TRUE(launched.starts_with("HTTP/1.1 200 OK\r\n")) << who.name;
        }
    }
    // Launched for the service's account, the owner and the other user; the
    // one nobody could be found for is refused by the launch itself.
    ASSERT_EQ(launcher->started.size(), 3u);
    EXPECT_EQ(launcher->started[2].who, (platform::Requester{65534, std::nullopt}));
}

// Agents report as whoever holds the reporting connection: an id stays with
// the account that registered it, and one account's flood of new ids takes
// only its share of the hub's places. Reporters whose account cannot be told
// share one share.
TEST_F(WhoMayAsk, TheHubKeepsEachAccountsAgentsApart) {
    testing::RunningServer server(dir.path(), options(), 0, sniffer);
    const auto report = [&](const Requester& who, const char* path, const std::string& body) {
        ask_as(who);
        return reply_body(send(server, Route{"POST", path, body, {}}));
    };
    const auto registration = [](const std::string& id, const std::string& host) {
        return R"({"node_id":")" + id + R"(","hostname":")" + host + R"(","os":"Linux","ip":"127.0.0.1","port":1080})";
    };
    const Requester& root = requesters()[0];
    const Requester& owner = requesters()[1];
    const Requester& other = requesters()[2];
    const Requester& unknown = requesters()[3];
    const std::string ok = R"({"success":true})";

    ASSERT_EQ(report(root, "/api/agent/register", registration("build-box", "root-box")), ok);
    const std::string taken = message_first("拒绝集群探针上报: ID [build-box] 已由其他账户的探针登记");
    EXPECT_EQ(report(other, "/api/agent/register", registration("build-box", "nobody-box")), taken);
    EXPECT_EQ(report(other, "/api/agent/heartbeat", R"({"node_id":"build-box","active_connections":9,"total_connections":9,"bytes_rx":0,"bytes_tx":0,)"
                     R"("latency_ms":1.5,"speed_rx_human":"9 MB/s","speed_tx_human":"9 MB/s"})"), taken);
    ask_as(other);
    const std::string nodes = reply_body(send(server, Route{"GET", "/api/nodes", "", {}}));
    EXPECT_NE(nodes.find("root-box"), std::string::npos) << nodes;
    EXPECT_EQ(nodes.find("nobody-box"), std::string::npos) << nodes;

    std::size_t kept = 0;
    for (std::size_t i = 0; i < health::AgentHub::kMaxAgentsPerReporter + 5; ++i)
        kept += report(other, "/api/agent/register", registration("flood-" + std::to_string(i), "x")) == ok;
    EXPECT_EQ(kept, health::AgentHub::kMaxAgentsPerReporter);
    EXPECT_EQ(report(other, "/api/agent/register", registration("flood-more", "x")),
              message_first("拒绝集群探针上报: 该账户登记的探针已达上限 (128)，新探针未登记"));
    for (const Requester* who : {&root, &owner, &unknown})
        EXPECT_EQ(report(*who, "/api/agent/register", registration(std::string("agent-of-") + who->name, "h")), ok)
            << who->name;
}

}  // namespace
}  // namespace corvanta::control

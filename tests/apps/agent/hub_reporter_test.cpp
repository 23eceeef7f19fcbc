// The hub reporter against a raw loopback listener that records each
// request: the exact bytes, the address prefixes, and a registration that is
// repeated until a hub has received one.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/read.hpp>

#include "apps/agent/hub_reporter.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/loopback_peers.hpp"
#include "support/run_coroutine.hpp"

namespace corvanta::apps::agent {
namespace {

using asio::ip::tcp;

// Keeps what each connection sent up to its end; never answers.
class RecordingHub {
public:
    // With the default port, port() tells where the hub listens. A test that must know the address
    // before the hub exists passes a port of its own.
    explicit RecordingHub(std::uint16_t port = 0)
        : server_(
              [this](tcp::socket& s) {
                  std::string text;
                  std::error_code ec;
                  // Reads until the client closes, so the end of the stream arrives in `ec` as the
                  // normal way out and is not checked. This works because the client closes after
                  // sending, without waiting for an answer.
                  asio::read(s, asio::dynamic_buffer(text), ec);
                  // Locked only after the read, so a slow connection does not keep wait_for or
                  // other connections from the list.
                  std::lock_guard g(mu_);
                  requests_.push_back(std::move(text));
                  cv_.notify_all();
              },
              port) {}
    std::uint16_t port() const { return server_.port(); }
    // The requests so far, once at least `n` came (fewer after 20 s).
    std::vector<std::string> wait_for(std::size_t n) {
        std::unique_lock g(mu_);
        // The count is tested under the lock before each wait, so requests that came before the
        // call are not missed. The list returned is a copy and may hold more than `n`.
        cv_.wait_for(g, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
        return requests_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> requests_;
    testing::ThreadedServer server_;  // last: stops before the rest goes
};

// Expects a request with its header block complete: the body starts 4 characters after the start
// of the blank-line mark.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }
// "POST " takes 5 characters. For "POST /api/agent/register HTTP/1.1" the mark is found at 24, so
// 24 - 5 = 19 characters are the path.
std::string path_of(const std::string& request) { return request.substr(5, request.find(" HTTP/1.1") - 5); }

TEST(HubReporter, HostTextDropsEveryLeadingHttpThenHttpsPrefix) {
    const std::pair<const char*, const char*> cases[] = {
        {"10.0.0.5:9090", "10.0.0.5:9090"},
        {"http://10.0.0.5:9090", "10.0.0.5:9090"},
        {"https://10.0.0.5:9443", "10.0.0.5:9443"},
        {"http://http://10.0.0.5:9090", "10.0.0.5:9090"},
        {"http://https://https://h:1", "h:1"},
        {"https://http://h:1", "http://h:1"},  // http first, then https: the inner one stays
        {"HTTP://h:1", "HTTP://h:1"},
        {"http://10.0.0.5:9090/", "10.0.0.5:9090/"},
        {"", ""},
    };
    for (const auto& [address, host] : cases) EXPECT_EQ(hub_host_text(address), host) << address;
}

// The hub never answers, so success here means that the request was written, not that the hub
// accepted it.
TEST(HubReporter, PostWritesTheExactRequestAndReadsNothing) {
    RecordingHub hub;
    const std::string port = std::to_string(hub.port());
    const std::string body = R"({"node_id":"a"})";
    for (const std::string prefix : {"", "http://http://", "https://"}) {
        ASSERT_TRUE(testing::run_coroutine(post_json(prefix + "127.0.0.1:" + port, "/api/agent/heartbeat", body)))
            << prefix;
    }
    const auto requests = hub.wait_for(3);
    ASSERT_EQ(requests.size(), 3u);
    // The three requests are identical, so the order in which the connections ended does not
    // matter. Content-Length is 15, the length of {"node_id":"a"}.
    for (const auto& r : requests) {
        EXPECT_EQ(r, "POST /api/agent/heartbeat HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                         "\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
                         R"({"node_id":"a"})");
    }
}

TEST(HubReporter, PostFailsForAddressesThatNeverReachAHub) {
    RecordingHub hub;
    const std::string port = std::to_string(hub.port());
    // In order: a port followed by a slash, no address, no port, and a port where nobody listens.
    // The first one names the live hub's port, so it is the slash that makes it fail and not a
    // missing listener.
    const std::vector<std::string> addresses = {"127.0.0.1:" + port + "/", "", "127.0.0.1",
                                                "127.0.0.1:" + std::to_string(testing::closed_loopback_port())};
    for (const auto& address : addresses) {
        EXPECT_FALSE(testing::run_coroutine(post_json(address, "/api/agent/register", "{}"))) << address;
    }
}

TEST(HubReporter, HostNameFromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    auto name = [](Env env) {
        // The lookup is passed in, so the test leaves the real environment alone. It returns
        // nullopt for a missing key and an empty string for an empty value, which agent_hostname
        // must tell apart.
        return agent_hostname([&](const std::string& key) -> std::optional<std::string> {
            auto it = env.find(key);
            if (it == env.end()) return std::nullopt;
            return it->second;
        });
    };
    // HOSTNAME wins over COMPUTERNAME; with neither set, the fixed name in the last case is used.
    EXPECT_EQ(name({{"HOSTNAME", "box"}, {"COMPUTERNAME", "PC"}}), "box");
    EXPECT_EQ(name({{"HOSTNAME", ""}, {"COMPUTERNAME", "PC"}}), "");  // empty counts as set
    EXPECT_EQ(name({{"COMPUTERNAME", "PC"}}), "PC");
    EXPECT_EQ(name({}), "linux-probe");
}

TEST(HubReporter, RecordsAsTheAgentFillsThem) {
    // The caller gives only node id, host name and port; "ip" and "os" are filled in by
    // registration_record itself. An empty host name is sent as it is.
    EXPECT_EQ(registration_record("n1", "", 2080).to_json(),
              R"({"hostname":"","ip":"127.0.0.1","node_id":"n1","os":"Windows","port":2080})");
    AgentStats stats;
    EXPECT_EQ(heartbeat_record("n1", stats_snapshot(stats)).to_json(),
              R"({"active_connections":0,"bytes_rx":0,"bytes_tx":0,"latency_ms":1.2,"node_id":"n1",)"
              R"("speed_rx_human":"0 B","speed_tx_human":"0 B","total_connections":0})");
}

// An agent started before its hub: the registration is tried again before
// each heartbeat until one went out whole, and never after that.
TEST(HubReporter, RegistersOnceTheHubIsUpThenOnlyHeartbeats) {
    testing::LogCapture logs;
    // Nobody listens on this port until the hub is created below, yet the reporter needs the
    // address now.
    const std::uint16_t port = testing::free_loopback_port();
    std::optional<RecordingHub> hub;  // outlives the reporter's sockets
    asio::io_context io;
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto stats = std::make_shared<AgentStats>();
    // Makes the counters differ from a fresh AgentStats, so the heartbeat bodies compared below
    // must come from this shared object.
    stats->connection_opened();
    HubReporter reporter{"http://127.0.0.1:" + std::to_string(port), "n1", running, stats, 1080,
                         std::chrono::seconds(1)};
    asio::co_spawn(io, hub_reporter_task(reporter), asio::detached);
    // Keeps io.run() from returning for lack of work until the test lets it go.
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    hub.emplace(port);  // comes up after the first attempts failed
    // One registration and at least two more requests, enough for a repeated registration to show
    // up.
    const auto requests = hub->wait_for(3);
    running->store(false);
    guard.reset();
    // Ends run() even with a timer or socket still pending, so the join does not wait for them.
    // After the join no reporter code runs while the results are compared.
    io.stop();
    runner.join();

    ASSERT_GE(requests.size(), 3u);
    std::vector<std::string> paths;
    for (const auto& r : requests) paths.push_back(path_of(r));
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/agent/register"), 1) << ::testing::PrintToString(paths);
    EXPECT_EQ(paths.back(), "/api/agent/heartbeat");
    // Each body is checked by its own path, not by its position. The stats have not changed since
    // connection_opened(), so a snapshot taken now equals the ones that were sent.
    for (const auto& r : requests) {
        if (path_of(r) == "/api/agent/register") {
            auto record = proto::AgentRegisterPayload::from_json(body_of(r));
            ASSERT_TRUE(record);
            EXPECT_EQ(record->node_id, "n1");
            EXPECT_EQ(record->port, 1080);
        } else {
            EXPECT_EQ(body_of(r), heartbeat_record("n1", stats_snapshot(*stats)).to_json());
        }
    }
    // The whole list is compared: one line with the address as configured, prefix included, and
    // none for the attempts that failed before the hub was up.
    EXPECT_EQ(logs.texts("corvanta_agent::daemon"),
              std::vector<std::string>{"正在连接 Corvanta 控制中枢: http://127.0.0.1:" + std::to_string(port)});
}

}  // namespace
}  // namespace corvanta::apps::agent

// The limits that keep slow or hostile clients from holding the server: the
// head and request time limits, the connection slots shared out by account,
// the bodies each route reads, the routes' deadlines and the long-job lane's
// share per account.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/async_rwlock.hpp"
#include "base/blocking_pool.hpp"
#include "base/snapshot_slot.hpp"
#include "control/server/account_places.hpp"
#include "control/server/connection_slots.hpp"
#include "control/server/http_replies.hpp"
#include "control/server_fixture.hpp"
#include "control/state/api_state.hpp"
#include "control/state/config_store.hpp"
#include "control/update/update_manifest.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "proto/config_file.hpp"
#include "router/rule_engine.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::get_request;
using testing::post_request;
using testing::reply_body;

ApiServer::Options limited(std::chrono::milliseconds head_time, std::chrono::milliseconds request_time) {
    ApiServer::Options o;
    o.limits.head_time = head_time;
    o.limits.request_time = request_time;
    return o;
}

TEST(ConnectionLimits, IncompleteRequestIsClosedAfterTheRequestTime) {
    testing::LogCapture logs(spdlog::level::debug);
    testing::TempFolder dir;
    testing::RunningServer server(dir.path(), limited(3s, 300ms));
    bool timed_out = true;
    auto reply = exchange(server.port(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n", false, 10s, &timed_out);
    EXPECT_EQ(reply, "");
    EXPECT_FALSE(timed_out) << "the server closed the connection, not our read limit";

    std::vector<std::string> texts;
    for (int i = 0; i < 100 && texts.size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        texts = logs.texts("corvanta_core::api_server");
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Corvanta 控制台与集群中枢已启动: http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(texts[1], "HTTP 连接处理结束: 请求读取超时");
}

// Six slots, two kept for the owners, three at most for any other account:
// each case admits, marks answering and drops connections in turn and says
// which newcomers are refused and whose slot each one takes.
TEST(ConnectionSlots, SharedOutByAccountWithAReserveForTheOwners) {
    struct Step {
        char op;  // 'a' admit, 'r' answering (its request is in), 'd' drop (its task ends)
        const char* conn;
        const char* account = "";
        bool owner = false;
        bool admitted = true;
        const char* closes = nullptr;  // the connection closed to make room
    };
    constexpr bool owner = true;
    constexpr bool refused = false;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::size_t size;
    } cases[] = {
        {"an account at its share gives up its own oldest reader, never another's slot",
         {{'a', "n1", "65534"}, {'a', "n2", "65534"}, {'a', "y1", "1001"}, {'a', "n3", "65534"},
          {'a', "n4", "65534", false, true, "n1"},
          {'r', "n2"}, {'r', "n3"}, {'r', "n4"},
          {'a', "n5", "65534", false, refused}},
         4},
        {"clients whose owner is unknown are one account",
         {{'a', "u1", "unknown"}, {'a', "u2", "unknown"}, {'a', "u3", "unknown"},
          {'a', "u4", "unknown", false, true, "u1"}},
         3},
        {"others fill all but the reserve; then the account holding the most gives way",
         {{'a', "y1", "1001"}, {'a', "n1", "65534"}, {'a', "n2", "65534"}, {'a', "n3", "65534"},
          {'a', "y2", "1001", false, true, "n1"},
          {'a', "o1", "0", owner}, {'a', "o2", "1000", owner}},
         6},
        {"an owner takes the reserve, then the oldest reader of the account holding the most",
         {{'a', "n1", "65534"}, {'a', "n2", "65534"}, {'a', "y1", "1001"}, {'r', "n1"},
          {'a', "o1", "0", owner}, {'a', "o2", "0", owner}, {'a', "o3", "0", owner},
          {'a', "o4", "1000", owner, true, "o1"},  // "0" holds three, more than any other
          {'a', "o5", "1000", owner, true, "n2"}},  // "0" and 65534 hold two: the older reader goes
         6},
        {"only an owner takes an owner's slot",
         {{'a', "o1", "0", owner}, {'a', "o2", "0", owner}, {'a', "o3", "0", owner}, {'a', "o4", "0", owner},
          {'a', "n1", "65534"}, {'a', "n2", "65534"},
          {'a', "n3", "65534", false, true, "n1"},
          {'r', "n2"}, {'r', "n3"},
          {'a', "y1", "1001", false, refused},
          {'a', "o5", "1000", owner, true, "o1"}},
         6},
        {"connections being answered are never closed; a dropped slot is free again",
         {{'a', "o1", "0", owner}, {'a', "o2", "0", owner}, {'a', "o3", "0", owner}, {'a', "o4", "0", owner},
          {'a', "o5", "0", owner}, {'a', "o6", "0", owner},
          {'r', "o1"}, {'r', "o2"}, {'r', "o3"}, {'r', "o4"}, {'r', "o5"}, {'r', "o6"},
          {'a', "o7", "0", owner, refused},
          {'d', "o3"},
          {'a', "n1", "65534"},  // the owners hold five, the others none: a free slot is anyone's
          {'a', "o8", "0", owner, true, "n1"}},
         6},
        {"a connection closed for another is not released twice",
         {{'a', "u1", "unknown"}, {'a', "u2", "unknown"}, {'a', "u3", "unknown"},
          {'a', "u4", "unknown", false, true, "u1"},
          {'d', "u1"}},
         3},
    };
    ConnectionLimits limits;
    limits.max_connections = 6;
    limits.owner_reserve = 2;
    limits.account_share = 3;
    for (const auto& c : cases) {
        auto slots = ConnectionSlots::create(limits);
        std::map<std::string, std::optional<ConnectionSlots::Ticket>> tickets;
        std::vector<std::string> closed;
        for (const auto& step : c.steps) {
            const std::string where = std::string(c.name) + ", " + step.op + " " + step.conn;
            if (step.op == 'r') {
                tickets.at(step.conn)->answering();
                continue;
            }
            if (step.op == 'd') {
                tickets.erase(step.conn);
                continue;
            }
            const std::size_t closed_before = closed.size();
            auto ticket = slots->admit({step.account, step.owner}, [&closed, name = std::string(step.conn)] {
                closed.push_back(name);
            });
            EXPECT_EQ(ticket.has_value(), step.admitted) << where;
            if (step.closes) {
                EXPECT_EQ(closed.size(), closed_before + 1) << where;
                if (closed.size() > closed_before) EXPECT_EQ(closed.back(), step.closes) << where;
            } else {
                EXPECT_EQ(closed.size(), closed_before) << where;
            }
            if (ticket) tickets.emplace(step.conn, std::move(ticket));
        }
        EXPECT_EQ(slots->size(), c.size) << c.name;
    }
}

TEST(ConnectionLimits, SlowClientsOnEverySlotDoNotLockOutANormalRequest) {
    testing::TempFolder dir;
    // The slow clients' own head time never passes during the test: only
    // closing the oldest of them can make room.
    const auto options = limited(60s, 60s);
    testing::RunningServer server(dir.path(), options);
    std::vector<std::unique_ptr<testing::IdleClient>> slow;
    for (std::size_t i = 0; i < options.limits.max_connections; ++i)
        slow.push_back(std::make_unique<testing::IdleClient>(server.port(), "GET /api/sta"));
    for (int round = 0; round < 3; ++round) {
        bool timed_out = true;
        const auto reply = exchange(server.port(), get_request("/api/status"), true, 10s, &timed_out);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << round << ": " << reply;
        EXPECT_FALSE(timed_out);
        slow.push_back(std::make_unique<testing::IdleClient>(server.port(), "GET /api/sta"));
    }
    // The oldest slow client was the one let go, told that it was not
    // served.
    bool timed_out = true;
    EXPECT_EQ(slow.front()->read_reply(10s, &timed_out), busy_reply());
    EXPECT_FALSE(timed_out);
}

TEST(ConnectionLimits, TheHeadHasItsOwnTimeAndTheBodyTheRest) {
    testing::TempFolder dir;
    testing::RunningServer server(dir.path(), limited(200ms, 30s));

    // A head that stops coming is let go after the head time.
    testing::IdleClient trickle(server.port(), "GET /api/status HTTP/1.1\r\nHo");
    bool timed_out = true;
    EXPECT_EQ(trickle.read_reply(10s, &timed_out), "");
    EXPECT_FALSE(timed_out) << "the server closed the connection, not our read limit";

    // A complete head may be followed by its body after the head time.
    const std::string body = "{\"theme\":\"dark\"}";
    const std::string request = post_request("/api/system/theme", body);
    const std::size_t head_end = request.find("\r\n\r\n") + 4;
    testing::IdleClient slow_body(server.port(), request.substr(0, head_end));
    std::this_thread::sleep_for(400ms);  // past the head time, well within the request time
    slow_body.send(request.substr(head_end));
    const auto reply = slow_body.read_reply(10s, &timed_out);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_EQ(dir.read("theme.json"), body);
}

// The head of a request announcing `length` body bytes, none of which are
// sent.
std::string head_announcing(std::string_view method, std::string_view path, std::uint64_t length) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// A route reads only the body it takes: none is read for a route that takes
// none (the request is answered without waiting for it), and a longer
// announced body is answered at once with 413 in the route's failure form,
// unread.
TEST(BodyLimits, EachRouteReadsOnlyTheBodyItTakes) {
    testing::TempFolder dir;
    ApiServer::Options o;
    o.limits.drain_time = 200ms;  // the body is never sent: the reply need not wait for it
    testing::RunningServer server(dir.path(), o);
    const auto too_large = [](std::uint32_t limit) {
        return "请求体过大: 此接口最多接受 " + std::to_string(limit) + " 字节";
    };
    struct Case {
        std::string request;
        std::string status;
        std::string body;
    } cases[] = {
        {head_announcing("GET", "/api/system/info", 1000000), "HTTP/1.1 200 OK\r\n", ""},
        {head_announcing("POST", "/api/system/info", 1000000), "HTTP/1.1 404 NOT FOUND\r\n", ""},
        {head_announcing("POST", "/api/system/theme", 99999999), "HTTP/1.1 413 Payload Too Large\r\n",
         R"({"success":false,"message":")" + too_large(16384) + "\"}"},
        {head_announcing("POST", "/api/system/theme", 16385), "HTTP/1.1 413 Payload Too Large\r\n",
         R"({"success":false,"message":")" + too_large(16384) + "\"}"},
        {head_announcing("POST", "/api/rules", 65537), "HTTP/1.1 413 Payload Too Large\r\n",
         R"({"success":false,"message":")" + too_large(65536) + "\"}"},
        {head_announcing("POST", "/api/proxies/select", 2097152), "HTTP/1.1 413 Payload Too Large\r\n",
         R"({"message":")" + too_large(65536) + R"(","success":false})"},
        {head_announcing("POST", "/api/agent/heartbeat", 16385), "HTTP/1.1 413 Payload Too Large\r\n",
         R"({"message":")" + too_large(16384) + R"(","success":false})"},
        {head_announcing("POST", "/api/proxies/test", 16385), "HTTP/1.1 413 Payload Too Large\r\n",
         R"({"success":false,"latency_ms":0.0,"message":")" + too_large(16384) + "\"}"},
    };
    for (const auto& c : cases) {
        // Nothing is sent after the head and the connection stays open: only
        // a server that does not wait for the body answers.
        bool timed_out = true;
        const std::string reply = exchange(server.port(), c.request, false, 10s, &timed_out);
        EXPECT_FALSE(timed_out) << c.request;
        EXPECT_TRUE(reply.starts_with(c.status)) << c.request << reply;
        if (!c.body.empty()) EXPECT_EQ(reply_body(reply), c.body) << c.request;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "theme.json"));

    // A body of exactly what the route takes is read whole.
    std::string body = R"({"theme":"dark"})";
    body.resize(16384, ' ');
    EXPECT_EQ(reply_body(exchange(server.port(), post_request("/api/system/theme", body))),
              R"({"success":true,"theme":"dark"})");
}

// A client still sending a body the route does not read gets the reply, not
// a reset: the server reads and drops the rest before it closes. (Closed
// with bytes unread, the connection is reset, and a client such as curl
// stops at the failed send without reading the reply.)
TEST(BodyLimits, AClientStillSendingItsBodyGetsTheReply) {
    testing::TempFolder dir;
    ApiServer::Options o;
    o.limits.drain_time = 60s;  // far more than dropping the body takes: the outcome must not depend on it
    testing::RunningServer server(dir.path(), o);
    // Far more than the loopback's socket buffers hold.
    const std::string body(32 * 1024 * 1024, ' ');
    struct Case {
        const char* method;
        const char* path;
        const char* status;
    } cases[] = {
        {"POST", "/api/system/theme", "HTTP/1.1 413 Payload Too Large\r\n"},
        {"GET", "/api/system/info", "HTTP/1.1 200 OK\r\n"},
    };
    for (const auto& c : cases) {
        testing::IdleClient client(server.port(), head_announcing(c.method, c.path, body.size()));
        EXPECT_TRUE(client.send(body)) << c.path << ": the server reset the connection";
        const std::string reply = client.read_reply();
        EXPECT_TRUE(reply.starts_with(c.status)) << c.path << ": " << reply.substr(0, 200);
    }
}

// The blocking pool of a server, one thread for short jobs and one for long
// ones, both held by the test once the server serves (its start-up needs the
// pool) until it lets go: the routes that wait for the pool wait as long.
// Declared after the server, so that it lets go and the pool's jobs end
// while the server still runs.
class HeldPool {
public:
    ~HeldPool() { release(); }
    void hold(std::uint16_t serving_port) {
        const std::string served = testing::exchange(serving_port, get_request("/api/system/info"));
        ASSERT_TRUE(served.starts_with("HTTP/1.1 200 OK\r\n")) << served;
        occupy(*pool);
        occupy(pool->long_jobs());
    }
    void release() {
        {
            std::lock_guard g(mu_);
            released_ = true;
        }
        cv_.notify_all();
        // The jobs of requests answered at their deadline complete on the
        // server's threads: they must run before the server goes.
        EXPECT_TRUE(pool->wait_idle(30s));
    }

    const std::shared_ptr<base::BlockingPool> pool = std::make_shared<base::BlockingPool>(1, 1);

private:
    void occupy(base::BlockingPool& lane) {
        lane.post([this] {
            std::unique_lock l(mu_);
            cv_.wait(l, [this] { return released_; });
        });
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};

// A process lookup that tells the test's clients apart by their loopback
// address: 127.0.0.2 is user nobody, every other one the account this test
// runs as (the service's own).
std::shared_ptr<testing::FakeProcessSniffer> nobody_from_127_0_0_2() {
    auto sniffer = std::make_shared<testing::FakeProcessSniffer>();
    sniffer->owner_of = [](const sniffer::SocketEnds& ends) {
        const bool nobody = ends.local.ip == base::IpAddr(base::Ipv4Addr(127, 0, 0, 2));
        return platform::Requester{nobody ? 65534u : static_cast<std::uint32_t>(::geteuid()), std::nullopt};
    };
    return sniffer;
}

const std::string kOwnAccount = std::to_string(::geteuid());

// Requests that are in and wait for slow work count in their account's
// share like slow readers: another account's crowd of them leaves the
// owner slots.
TEST(ConnectionLimits, AnotherAccountsStuckRequestsNeverLockTheOwnerOut) {
    testing::TempFolder dir;
    std::unique_ptr<testing::RunningServer> server;
    HeldPool held;
    ApiServer::Options o;
    o.blocking = held.pool;
    // Their deadline does not pass during the test: only the share keeps
    // slots free.
    o.limits.deadlines.ordinary = 120s;
    server = std::make_unique<testing::RunningServer>(dir.path(), o, 0, nobody_from_127_0_0_2());
    held.hold(server->port());

    std::vector<std::unique_ptr<testing::IdleClient>> stuck;
    for (int i = 0; i < 300; ++i) {
        stuck.push_back(
            std::make_unique<testing::IdleClient>(server->port(), get_request("/api/system/theme"), "127.0.0.2"));
    }
    std::this_thread::sleep_for(300ms);  // lets the server read their heads; the outcome does not depend on it
    for (int round = 0; round < 3; ++round) {
        bool timed_out = true;
        const auto reply = exchange(server->port(), get_request("/api/system/info"), true, 10s, &timed_out);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << round << ": " << reply;
        EXPECT_FALSE(timed_out) << round;
    }
    held.release();
}

// Work that outlives its route's deadline is answered 503 in the route's
// failure form, while other routes are served; a change whose handler had
// not started when the deadline passed is never made.
TEST(RouteDeadlines, WorkPastItsDeadlineIsAnsweredInTheRoutesFailureForm) {
    testing::TempFolder dir;
    std::unique_ptr<testing::RunningServer> server;
    HeldPool held;
    ApiServer::Options o;
    o.blocking = held.pool;
    o.limits.deadlines.ordinary = 300ms;
    server = std::make_unique<testing::RunningServer>(dir.path(), o);
    held.hold(server->port());

    const std::string late = "处理超时: 未能在 0.3 秒内完成，已放弃本次请求";
    struct Case {
        std::string request;
        std::string body;
    } cases[] = {
        {get_request("/api/system/theme"), R"({"message":")" + late + R"(","success":false})"},
        {post_request("/api/system/theme", R"({"theme":"dark"})"), R"({"success":false,"message":")" + late + "\"}"},
    };
    for (const auto& c : cases) {
        const std::string reply = exchange(server->port(), c.request);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
        EXPECT_EQ(reply_body(reply), c.body);
    }
    EXPECT_TRUE(exchange(server->port(), get_request("/api/system/info")).starts_with("HTTP/1.1 200 OK\r\n"));

    held.release();
    EXPECT_EQ(reply_body(exchange(server->port(), get_request("/api/system/theme"))), R"({"theme":"system"})");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "theme.json"));
}

// An edit is applied if and only if its reply says so. One whose deadline
// passes while it waits for the configuration lock is answered 503 and never
// made, so the client's retry adds the rule once; a change that began before
// its deadline is waited for and answered as made, however late.
TEST(RouteDeadlines, AChangeIsMadeIfAndOnlyIfItsReplySaysSo) {
    testing::LogCapture logs(spdlog::level::debug);
    testing::TempFolder dir;
    ApiServer::Options o;
    o.limits.deadlines.ordinary = 1s;
    o.limits.deadlines.tool = 1s;
    testing::RunningServer server(dir.path(), o);
    auto& config = server.server().state()->config->config;
    const auto names = [&server] {
        std::vector<std::string> out;
        for (const auto& r : server.server().rule_engine()->load()->rules()) out.push_back(r.name);
        return out;
    };
    const auto saved = [&dir] {
        auto loaded = proto::load_config_file(dir.path() / "config.yaml");
        return loaded ? loaded->rules.size() : 0u;
    };
    const std::string save = post_request("/api/rules", R"({"rule":{"name":"late","ports":["1"],"outbound":"direct"}})");
    const auto before = names();
    {
        // A reader holds the configuration: the request's checks read it
        // beside, and its edit waits for the write lock.
        auto held = config.try_read();
        ASSERT_TRUE(held);
        const std::string reply = exchange(server.port(), save);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
        EXPECT_EQ(reply_body(reply), R"({"success":false,"message":"处理超时: 未能在 1 秒内完成，已放弃本次请求"})");
    }
    // The abandoned edit holds the lock now, until it has ended.
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
        ended = config.try_read().has_value();
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(names(), before);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.yaml"));
    // The retry is the one edit made.
    EXPECT_EQ(reply_body(exchange(server.port(), save)), R"({"success":true,"message":"分流规则已更新并实时生效"})");
    const auto after = names();
    EXPECT_EQ(std::count(after.begin(), after.end(), "late"), 1);
    EXPECT_EQ(saved(), before.size() + 1);

    // A system proxy change whose commands run past the deadline.
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    server.commands().respond_with([&](const base::Command&) -> base::Result<base::CommandOutput> {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return released; });
        return base::CommandOutput{};
    });
    testing::IdleClient client(server.port(), post_request("/api/system_proxy", R"({"enabled":true})"));
    bool waited = false;
    for (int i = 0; i < 2000 && !waited; ++i) {
        waited = logs.contains("corvanta_core::api_server", spdlog::level::debug,
                               "POST /api/system_proxy 未能在 1 秒内处理完毕，更改已开始，等待其完成");
        if (!waited) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(waited) << ::testing::PrintToString(logs.texts("corvanta_core::api_server"));
    {
        std::lock_guard g(mu);
        released = true;
    }
    cv.notify_all();
    const std::string reply = client.read_reply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply_body(reply).starts_with(R"({"success":true,"enabled":true,)")) << reply;
    EXPECT_FALSE(server.commands().commands().empty());
}

// Work let go at its deadline keeps its connection's slot until it has
// ended: an account whose abandoned work piles up behind slow work cannot
// reconnect past its share, while the owner is still served.
TEST(RouteDeadlines, AbandonedWorkStillCountsInItsAccountsShare) {
    testing::TempFolder dir;
    std::unique_ptr<testing::RunningServer> server;
    HeldPool held;
    ApiServer::Options o;
    o.blocking = held.pool;
    o.limits.deadlines.ordinary = 300ms;
    o.limits.account_share = 2;
    server = std::make_unique<testing::RunningServer>(dir.path(), o, 0, nobody_from_127_0_0_2());
    held.hold(server->port());

    const auto nobody_asks = [&server] {
        bool timed_out = true;
        auto reply = exchange(server->port(), get_request("/api/system/theme"), true, 10s, &timed_out, "127.0.0.2");
        EXPECT_FALSE(timed_out);
        return reply;
    };
    for (int i = 0; i < 2; ++i) {
        const std::string late = nobody_asks();
        EXPECT_TRUE(late.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << late;
    }
    EXPECT_EQ(nobody_asks(), busy_reply()) << "its abandoned work still holds its share";
    EXPECT_TRUE(exchange(server->port(), get_request("/api/system/info")).starts_with("HTTP/1.1 200 OK\r\n"));

    // Once that work has ended, its slots are free again.
    held.release();
    std::string reply = busy_reply();
    for (int i = 0; i < 1000 && reply == busy_reply(); ++i) {
        reply = nobody_asks();
        if (reply == busy_reply()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}

// One account holds at most its share of the long-job lane, queued and
// running: past it, an update check is answered 503 at once in the check's
// failure form, while another account still gets its place.
TEST(LongJobLane, AnAccountPastItsShareIsAnsweredBusyAtOnce) {
    testing::ScopedEnv no_update_server(
        "CORVANTA_UPDATE_URL", "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/m.json");
    testing::TempFolder dir;
    std::unique_ptr<testing::RunningServer> server;
    HeldPool held;
    ApiServer::Options o;
    o.blocking = held.pool;
    o.limits.long_job_share = 1;
    server = std::make_unique<testing::RunningServer>(dir.path(), o, 0, nobody_from_127_0_0_2());
    held.hold(server->port());
    const AccountPlaces& places = *server->server().state()->long_job_places;
    const auto holds = [&places](const std::string& account, std::size_t n) {
        for (int i = 0; i < 1000 && places.held_by(account) != n; ++i) std::this_thread::sleep_for(10ms);
        return places.held_by(account) == n;
    };
    const std::string builtin = check_update_body(std::nullopt, "1.6.1");

    testing::IdleClient first(server->port(), get_request("/api/system/check_update"));
    ASSERT_TRUE(holds(kOwnAccount, 1));
    bool timed_out = true;
    const std::string busy = exchange(server->port(), get_request("/api/system/check_update"), true, 10s, &timed_out);
    EXPECT_FALSE(timed_out);
    EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
    EXPECT_EQ(reply_body(busy), builtin);

    testing::IdleClient other(server->port(), get_request("/api/system/check_update"), "127.0.0.2");
    EXPECT_TRUE(holds("65534", 1));

    held.release();
    const std::string answered = first.read_reply();
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 OK\r\n")) << answered;
    EXPECT_EQ(reply_body(answered), builtin);
    EXPECT_TRUE(holds(kOwnAccount, 0));
    EXPECT_TRUE(holds("65534", 0));
}

}  // namespace
}  // namespace corvanta::control

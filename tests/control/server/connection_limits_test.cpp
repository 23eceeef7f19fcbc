// The limits that keep slow or hostile clients from holding the server: the
// head and request time limits and the connection slots.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "control/server/connection_slots.hpp"
#include "control/server_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::get_request;
using testing::post_request;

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

TEST(ConnectionSlots, AFullServerClosesTheOldestConnectionStillReadingItsRequest) {
    auto slots = ConnectionSlots::create(2);
    std::vector<std::string> closed;
    auto admit = [&](std::string name) { return slots->admit([&closed, name] { closed.push_back(name); }); };
    auto a = admit("a");
    auto b = admit("b");
    ASSERT_TRUE(a && b);
    b->answering();
    auto c = admit("c");  // a is the oldest still reading
    ASSERT_TRUE(c);
    EXPECT_EQ(closed, std::vector<std::string>{"a"});
    EXPECT_EQ(slots->size(), 2u);
    a.reset();  // the closed connection's task ends: no second release
    EXPECT_EQ(slots->size(), 2u);
    c->answering();
    EXPECT_FALSE(admit("d")) << "every slot is being answered";
    b.reset();
    auto e = admit("e");
    ASSERT_TRUE(e);
    EXPECT_EQ(closed, std::vector<std::string>{"a"});
    EXPECT_EQ(slots->size(), 2u);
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
    // The oldest slow client was the one let go.
    bool timed_out = true;
    EXPECT_EQ(slow.front()->read_reply(10s, &timed_out), "");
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

}  // namespace
}  // namespace corvanta::control

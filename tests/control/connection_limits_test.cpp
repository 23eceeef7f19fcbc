// The limits that keep slow or hostile clients from holding the server: the
// request time limit and the cap on open connections.
#include <gtest/gtest.h>

#include <thread>

#include "server_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::get_request;

// Starts a real server on loopback for each test, with one limit tight and the other too generous
// to interfere: 300 ms with 256 connections, then 10 s with 2. A raw client then reads until the
// connection ends, so an empty reply means a close without an answer. Waits are polled in short
// steps, since the server works on its own time.
ApiServer::Options limited(std::chrono::milliseconds request_time, std::size_t max_connections) {
    ApiServer::Options o;
    o.limits.request_time = request_time;
    o.limits.max_connections = max_connections;
    return o;
}

TEST(ConnectionLimits, IncompleteRequestIsClosedAfterTheRequestTime) {
    testing::LogCapture logs(spdlog::level::debug);
    testing::TempFolder dir;
    testing::RunningServer server(dir.path(), limited(300ms, 256));
    // Starts true, so the check below passes only if exchange has set it to false.
    bool timed_out = true;
    // The blank line that ends the headers is missing, so the request stays incomplete.
    auto reply = exchange(server.port(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n", false, 10s, &timed_out);
    EXPECT_EQ(reply, "");
    EXPECT_FALSE(timed_out) << "the server closed the connection, not our read limit";

    std::vector<std::string> texts;
    // The log record may come after the client sees the close: up to 100 x 10 ms, one second.
    for (int i = 0; i < 100 && texts.size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        texts = logs.texts("corvanta_core::api_server");
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Corvanta 控制台与集群中枢已启动: http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(texts[1], "HTTP 连接处理结束: 请求读取超时");
}

TEST(ConnectionLimits, ConnectionsBeyondTheCapAreClosedAtOnce) {
    testing::TempFolder dir;
    testing::RunningServer server(dir.path(), limited(10s, 2));
    {
        testing::IdleClient a(server.port(), "GET /api/sta");
        testing::IdleClient b(server.port());
        // Let the server accept both before the third arrives.
        std::string third = "x";
        // A third client that comes before both others are accepted may still be served, so it is
        // retried until refused.
        for (int i = 0; i < 100 && !third.empty(); ++i) {
            std::this_thread::sleep_for(10ms);
            bool timed_out = true;
            third = exchange(server.port(), get_request("/api/status"), true, 5s, &timed_out);
            EXPECT_FALSE(timed_out);
        }
        EXPECT_EQ(third, "");
    }
    // Once the held connections are gone, requests are served again.
    std::string reply;
    for (int i = 0; i < 100 && reply.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        reply = exchange(server.port(), get_request("/api/status"));
    }
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}

}  // namespace
}  // namespace corvanta::control

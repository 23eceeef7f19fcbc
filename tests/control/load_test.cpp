// The control API under load: GET /api/status from wrk on loopback while a
// slow client holds a connection open with half a request, and a crowd of
// rule saves far larger than the server's slots. Every request must be
// answered, and a change made exactly when its answer says so.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "base/asio_await.hpp"
#include "control/server/http_replies.hpp"
#include "proto/config_file.hpp"
#include "server_fixture.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

TEST(ApiLoad, StatusUnderLoadWithASlowClient) {
    testing::TempFolder dir;
    testing::RunningServer server(dir.path(), {}, 5);
    server.commands().respond_with([](const base::Command&) { return base::CommandOutput{0, "'none'\n", ""}; });
    testing::IdleClient slow(server.port(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");

    const std::string out = run_command("wrk -t2 -c16 -d3s --timeout 5s http://127.0.0.1:" +
                                        std::to_string(server.port()) + "/api/status 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"((\d+) requests in)"))) << out;
    EXPECT_GT(std::stoul(m[1]), 100u) << out;
    EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
    EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;

    // The slow client's connection did not stop anyone, and it is still served
    // once it completes its request.
    EXPECT_TRUE(testing::exchange(server.port(), testing::get_request("/api/status")).starts_with("HTTP/1.1 200 OK"));
}

// One client's rule save: connects, sends the whole request and reads
// until the server closes; `reply` is what came, with a note of how the
// read ended when that was not a clean end.
asio::awaitable<void> save_rule(std::uint16_t port, int n, std::string& reply, std::atomic<int>& done) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_ec] =
        co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, base::use_tuple);
    if (connect_ec) {
        reply = "<connect: " + connect_ec.message() + ">";
    } else {
        const std::string request = testing::post_request(
            "/api/rules", R"({"rule":{"name":"load-)" + std::to_string(n) + R"(","ports":["1"],"outbound":"direct"}})");
        // A failed send still leaves the reply to read, if any came.
        (void)co_await asio::async_write(socket, asio::buffer(request), base::use_tuple);
        std::array<char, 4096> chunk{};
        for (;;) {
            auto [ec, got] = co_await socket.async_read_some(asio::buffer(chunk), base::use_tuple);
            reply.append(chunk.data(), got);
            if (ec == asio::error::eof) break;
            if (ec) {
                reply += "<" + ec.message() + ">";
                break;
            }
        }
    }
    ++done;
}

// Far more rule saves at once by the owner than the server has slots: each
// connection is answered, 200 or 503 (refused before anything was done, or
// given up at its deadline), none is closed or reset without a reply, and
// the rules in the file are exactly those of the saves answered 200.
TEST(ApiLoad, EveryRuleSaveIsAnsweredAndMadeExactlyWhenItsReplySaysSo) {
    constexpr int kSaves = 600;
    testing::TempFolder dir;
    testing::RunningServer server(dir.path());
    std::vector<std::string> replies(kSaves);
    std::atomic<int> done{0};
    asio::io_context clients;
    for (int n = 0; n < kSaves; ++n)
        asio::co_spawn(clients, save_rule(server.port(), n, replies[n], done), asio::detached);
    std::thread helper([&clients] { clients.run_for(std::chrono::minutes(5)); });
    clients.run_for(std::chrono::minutes(5));
    helper.join();
    ASSERT_EQ(done.load(), kSaves) << "every client's read ended";

    std::set<std::string> answered_ok;
    int refused = 0;
    int busy = 0;
    std::vector<std::string> unanswered;
    for (int n = 0; n < kSaves; ++n) {
        const std::string& reply = replies[n];
        if (reply.starts_with("HTTP/1.1 200 OK\r\n") &&
            testing::reply_body(reply) == R"({"success":true,"message":"分流规则已更新并实时生效"})") {
            answered_ok.insert("load-" + std::to_string(n));
        } else if (reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n") && reply.ends_with("}")) {
            ++refused;
            if (reply == busy_reply()) ++busy;
        } else {
            unanswered.push_back(std::to_string(n) + ": " + reply.substr(0, 200));
        }
    }
    EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " not answered, the first: " << unanswered.front();

    auto config = proto::load_config_file(dir.path() / "config.yaml");
    ASSERT_TRUE(config) << config.error().report();
    std::set<std::string> in_file;
    for (const auto& rule : config->rules)
        if (rule.name.starts_with("load-")) EXPECT_TRUE(in_file.insert(rule.name).second) << rule.name << " twice";
    EXPECT_EQ(in_file, answered_ok);
    std::printf("rule saves: %d, answered 200: %zu, answered 503: %d (%d of them without a slot), rules in the "
                "file: %zu\n",
                kSaves, answered_ok.size(), refused, busy, in_file.size());
}

}  // namespace
}  // namespace corvanta::control

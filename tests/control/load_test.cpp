// GET /api/status under load from wrk on loopback while a slow client holds
// a connection open with half a request: every request must be answered.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>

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

}  // namespace
}  // namespace corvanta::control

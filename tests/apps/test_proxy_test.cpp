// test-proxy against a real microsocks, a closed port and scripted peers.
#include "apps/corvanta/test_proxy.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "support/child_process.hpp"

namespace corvanta::apps::cli {
namespace {

using asio::ip::tcp;
using testing::BackgroundProgram;
using testing::free_loopback_port;
using testing::wait_until_listening;

// Returns everything test_proxy printed, so the tests judge it by its text alone.
std::string run_test(std::uint16_t port) {
    std::ostringstream out;
    test_proxy(out, TestProxy{"127.0.0.1", port});
    return out.str();
}

TEST(TestProxy, SocksWithoutAuthenticationPrintsTheBannerWithTheTime) {
    const auto port = free_loopback_port();
    BackgroundProgram socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
    ASSERT_TRUE(wait_until_listening(port));
    const std::string out = run_test(port);
    // The round-trip time is the one part that varies between runs. regex_match must cover the
    // whole output, so extra text before or after the banner fails too.
    const std::string expected_pattern =
        "\n================ 代理连通性测试 ================\n"
        "代理地址: 127.0.0.1:" + std::to_string(port) + "\n"
        "协议类型: SOCKS5 \\(No Auth\\)\n"
        "状态:     连接正常，握手成功！\n"
        "往返时延: [0-9]+\\.[0-9]{2} ms\n"
        "================================================\n\n";
    EXPECT_TRUE(std::regex_match(out, std::regex(expected_pattern))) << out;
}

TEST(TestProxy, SocksThatWantsAPasswordShowsTheTwoReplyBytes) {
    const auto port = free_loopback_port();
    BackgroundProgram socks(
        {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user", "-P", "secret"});
    ASSERT_TRUE(wait_until_listening(port));
    // In SOCKS5, 5 is the version and 255 (0xFF) says that none of the offered methods is
    // acceptable: the server wants a password and the greeting offers only "no authentication".
    EXPECT_EQ(run_test(port), "\n代理服务器响应异常: 响应字节 [5, 255]\n");
}

TEST(TestProxy, ClosedPortPrintsTheConnectionFailureAndTheHint) {
    const auto port = free_loopback_port();
    const std::string out = run_test(port);
    const std::string head = "\n无法建立到 127.0.0.1:" + std::to_string(port) + " 的 TCP 连接: ";
    // The system's own error text follows this head, so it is searched only for "refused" while
    // the head and the closing hint are compared exactly.
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    EXPECT_NE(out.find("refused"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\n提示: 请确认本地代理客户端（如 v2rayN、Xray、Clash）已启动并在对应端口监听。\n")) << out;
}

// A peer that reads the greeting and answers with `reply` before closing.
class ScriptedPeer {
public:
    // The acceptor is already listening when the thread starts, so port() is valid at once and a
    // client that connects before accept() waits in the backlog.
    explicit ScriptedPeer(std::string reply)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)), reply_(std::move(reply)) {
        thread_ = std::thread([this] {
            tcp::socket s(io_);
            acceptor_.accept(s);
            char greeting[3];
            std::error_code ec;
            asio::read(s, asio::buffer(greeting), ec);
            // The greeting is version 5, one method, method 0. The explicit length 3 is needed
            // because the last byte is a NUL, which would end a plain C string. The flag is set
            // before the reply goes out, so it is settled by the time the client has its answer.
            got_greeting_ = !ec && std::string(greeting, 3) == std::string("\x05\x01\x00", 3);
            asio::write(s, asio::buffer(reply_), ec);
        });
    }
    // The thread sits in accept() until somebody connects, so each peer needs one client or this
    // join blocks.
    ~ScriptedPeer() { thread_.join(); }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    bool got_greeting() { return got_greeting_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::string reply_;
    std::thread thread_;
    bool got_greeting_ = false;
};

TEST(TestProxy, ShortOrWrongRepliesAreReportedNotFailed) {
    {
        // One byte is less than the reply the client waits for; the socket closes after it, and
        // the client meets the end of the stream as a read error.
        ScriptedPeer peer(std::string("\x05", 1));
        const std::string out = run_test(peer.port());
        EXPECT_EQ(out.rfind("\n读取代理响应失败: ", 0), 0u) << out;
    }
    {
        // 0x04 and 0x5b are printed in decimal, as 4 and 91.
        ScriptedPeer peer(std::string("\x04\x5b", 2));
        EXPECT_EQ(run_test(peer.port()), "\n代理服务器响应异常: 响应字节 [4, 91]\n");
        EXPECT_TRUE(peer.got_greeting());
    }
}

}  // namespace
}  // namespace corvanta::apps::cli

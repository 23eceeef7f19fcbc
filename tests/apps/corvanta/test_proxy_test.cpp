// test-proxy against a real microsocks, a closed port and scripted peers.
#include "apps/corvanta/test_proxy.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/loopback_peers.hpp"

namespace corvanta::apps::cli {
namespace {

using testing::GreetingPeer;
using testing::Microsocks;
using testing::closed_loopback_port;
using namespace std::chrono_literals;

// Calls the sub-command inside the test process and collects its output in a string. No limits are
// passed, so its default ones apply.
std::string run_test(std::uint16_t port) {
    std::ostringstream out;
    test_proxy(out, TestProxy{"127.0.0.1", port});
    return out.str();
}

TEST(TestProxy, SocksWithoutAuthenticationPrintsTheBannerWithTheTime) {
    Microsocks socks;
    ASSERT_TRUE(socks.ready());
    const auto port = socks.port();
    const std::string out = run_test(port);
    // The round trip time differs from run to run, so it is matched as digits with two decimals.
    // regex_match must cover the whole output, which rules out extra lines.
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
    // With a user and password set, microsocks turns down the offer of no authentication: 5 is the
    // SOCKS version and 255 means that no offered method is acceptable.
    Microsocks socks({"-u", "user", "-P", "secret"});
    ASSERT_TRUE(socks.ready());
    EXPECT_EQ(run_test(socks.port()), "\n代理服务器响应异常: 响应字节 [5, 255]\n");
}

TEST(TestProxy, ClosedPortPrintsTheConnectionFailureAndTheHint) {
    const auto port = closed_loopback_port();
    const std::string out = run_test(port);
    const std::string head = "\n无法建立到 127.0.0.1:" + std::to_string(port) + " 的 TCP 连接: ";
    // The system's own wording follows this head, so just the head, the word "refused" and the
    // closing hint are compared.
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    EXPECT_NE(out.find("refused"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\n提示: 请确认本地代理客户端（如 v2rayN、Xray、Clash）已启动并在对应端口监听。\n")) << out;
}

TEST(TestProxy, ShortOrWrongRepliesAreReportedNotFailed) {
    {
        // One byte where the reply has two, after which the read must end as a failure and not as
        // a wrong reply.
        GreetingPeer peer({0x05});
        const std::string out = run_test(peer.port());
        EXPECT_EQ(out.rfind("\n读取代理响应失败: ", 0), 0u) << out;
    }
    {
        // A complete reply of the wrong version. The bytes are printed in decimal, so 0x5b appears
        // as 91.
        GreetingPeer peer({0x04, 0x5b});
        EXPECT_EQ(run_test(peer.port()), "\n代理服务器响应异常: 响应字节 [4, 91]\n");
        // The greeting sent: version 5, one method offered, and that method is 0, no
        // authentication.
        EXPECT_EQ(peer.first_greeting(), (std::vector<std::uint8_t>{0x05, 0x01, 0x00}));
    }
}

TEST(TestProxy, SilentProxyEndsWithAClearErrorWithinItsBound) {
    // The program as a user runs it. The 30 s after which the test kills it
    // only bound a failure: without the greeting's limit it waits forever.
    testing::SilentListener silent;
    const auto r = testing::run_program(testing::ProgramRun{
        {testing::corvanta_binary().string(), "test-proxy", "-p", std::to_string(silent.port())},
        {},
        {{"NO_COLOR", "1"}},
        {},
        30});
    // A failed check is a result that the command prints, not an error of the command, so the
    // status is 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with("\n读取代理响应失败: 1.5 秒内未收到响应 (Timeout)\n")) << r.out;
}

TEST(TestProxy, ConnectionThatNeverOpensEndsAtTheConnectLimit) {
    testing::UnansweredListener full;
    std::ostringstream out;
    // Short limits are passed in, so the test ends in a fraction of a second. The timeout wording
    // is the program's own, which allows comparing the whole output.
    test_proxy(out, TestProxy{"127.0.0.1", full.port()}, {300ms, 200ms});
    EXPECT_EQ(out.str(), "\n无法建立到 127.0.0.1:" + std::to_string(full.port()) +
                             " 的 TCP 连接: 连接超时 (Timeout)\n"
                             "提示: 请确认本地代理客户端（如 v2rayN、Xray、Clash）已启动并在对应端口监听。\n");
}

}  // namespace
}  // namespace corvanta::apps::cli

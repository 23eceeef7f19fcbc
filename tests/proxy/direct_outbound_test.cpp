/*
 * Runs whole flows through the direct and block outbounds and checks the outcome, the error chain,
 * the log and the bytes that came back. Real sockets on loopback play the remote hosts and a fake
 * DNS server answers the lookups. Since the direct outbound refuses this computer as a target,
 * tests that expect a connection first declare loopback peers to be remote. The refusal tests
 * leave that out.
 */
#include "proxy/direct_outbound.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proxy/block_outbound.hpp"
#include "proxy/direct_resolver.hpp"
#include "proxy/physical_connect.hpp"
#include "proxy/own_host.hpp"
#include "platform/host_addresses.hpp"
#include "flow.hpp"
#include "support/dns_replies.hpp"
#include "support/dns_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_peers.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"
#include "support/this_computer.hpp"

namespace corvanta::proxy {
namespace {

using namespace testing;

TEST(DirectOutbound, RefusesLeftoverFakeAddressesWithoutConnecting) {
    LogCapture logs;
    DirectOutbound direct(std::make_shared<DirectPath>());
    // The target lies in the 198.18 range used for fake addresses. Had a connection been made,
    // some of the 100 payload bytes might have come back.
    auto flow = run_flow(direct, base::SocketAddr(base::Ipv4Addr(198, 18, 0, 7), 443), make_payload(100, 1));
    ASSERT_FALSE(flow.result);
    EXPECT_EQ(flow.result.error().chain(), (std::vector<std::string>{"拒绝连接未映射的 Fake-IP 地址: 198.18.0.7:443"}));
    EXPECT_TRUE(logs.contains("corvanta_proxy::direct", spdlog::level::warn,
                              "拦截到未映射的残留 Fake-IP 直连请求: 198.18.0.7:443，已安全拒绝以防回环"));
    EXPECT_TRUE(flow.seen.received.empty());
}

// A captured flow never reaches this computer itself: a target that is, or
// resolves to, loopback, an unspecified address or one of the host's own
// addresses is closed with a warning before anything connects, even with a
// listener there.
TEST(DirectOutbound, RefusesThisComputerByAddressAndByName) {
    // A live echo listener on the port, so a flow that got through would succeed and be counted
    // instead of failing for want of a peer.
    ThreadedServer server(echo);
    const std::uint16_t port = server.port();
    const std::vector<base::IpAddr> host = platform::host_addresses();
    // A machine without a network has just loopback addresses; the search then gives end() and the
    // extra case below is left out.
    const auto own = std::find_if_not(host.begin(), host.end(), [](const base::IpAddr& a) { return a.is_loopback(); });
    FakeDnsServer dns([](const Bytes& q) { return make_reply(q, {a_record(base::Ipv4Addr(127, 0, 0, 1))}); });
    DirectResolverOptions options;
    options.servers = {dns.address()};
    // Without a fallback the fake server is the one source of answers, so its query count can be
    // relied on.
    options.fallback = nullptr;
    const auto path = std::make_shared<DirectPath>(options);
    struct Case {
        const char* what;
        proto::TargetAddr target;
        std::string refused;  // the error and the warning name this
    };
    // Where a name had to be looked up, the refused text shows both the name and the address it
    // led to. "localhost" and an address given as a name are refused without a lookup and show
    // just the target.
    std::vector<Case> cases = {
        {"loopback", loopback(port), fmt::format("127.0.0.1:{}", port)},
        {"another loopback", base::SocketAddr(base::Ipv4Addr(127, 8, 0, 1), port), fmt::format("127.8.0.1:{}", port)},
        {"IPv6 loopback", *base::SocketAddr::parse(fmt::format("[::1]:{}", port)), fmt::format("[::1]:{}", port)},
        {"IPv4-mapped loopback", *base::SocketAddr::parse(fmt::format("[::ffff:127.0.0.1]:{}", port)),
         fmt::format("[::ffff:127.0.0.1]:{}", port)},
        {"unspecified", base::SocketAddr(base::Ipv4Addr(0, 0, 0, 0), port), fmt::format("0.0.0.0:{}", port)},
        {"the name of an address", proto::TargetAddr::domain("127.0.0.1", port), fmt::format("127.0.0.1:{}", port)},
        {"localhost", proto::TargetAddr::domain("localhost", port), fmt::format("localhost:{}", port)},
        {"a name that resolves to loopback", proto::TargetAddr::domain("rebind.test", port),
         fmt::format("rebind.test:{0} (127.0.0.1:{0})", port)},
    };
    if (own != host.end()) {
        const base::SocketAddr at(*own, port);
        cases.push_back({"an own address", at, at.to_string()});
    }
    DirectOutbound direct(path);
    for (const auto& c : cases) {
        // A new capture for each case, so a warning from an earlier one cannot satisfy the check.
        LogCapture logs;
        auto flow = run_flow(direct, c.target, make_payload(10, 1));
        ASSERT_FALSE(flow.result) << c.what;
        EXPECT_EQ(flow.result.error().chain(), (std::vector<std::string>{"拒绝直连本机地址: " + c.refused})) << c.what;
        EXPECT_TRUE(logs.contains("corvanta_proxy::direct", spdlog::level::warn,
                                  "拦截到指向本机的直连请求: " + c.refused + "，已拒绝"))
            << c.what;
        EXPECT_TRUE(flow.seen.received.empty()) << c.what;
    }
    // Checked after all cases: the listener saw no connection at all, not even one that was closed
    // straight away.
    EXPECT_EQ(server.accepted(), 0);
    EXPECT_EQ(dns.queries(), 1) << "only the name that needed DNS asked it";
}

TEST(DirectOutbound, RelaysMegabytesToASocketTargetAndLogsTheCounts) {
    // Has to be a named object, as its effect is tied to its lifetime. Without it the loopback
    // echo server would be refused as this computer.
    const LoopbackPeersAreRemote echo_server_stands_for_a_remote_host;
    ThreadedServer server(echo);
    LogCapture logs;
    DirectOutbound direct(std::make_shared<DirectPath>());
    // 4 << 20 is 4194304, the count expected in the log below for both directions, since the
    // server echoes every byte.
    const Bytes payload = make_payload(4 << 20, 7);
    auto flow = run_flow(direct, loopback(server.port()), payload);
    ASSERT_TRUE(flow.result) << flow.result.error().debug();
    EXPECT_EQ(flow.seen.received, payload);
    EXPECT_TRUE(logs.contains("corvanta_proxy::direct", spdlog::level::debug,
                              fmt::format("直连建立出站 TCP 连接: 127.0.0.1:{}", server.port())));
    EXPECT_TRUE(logs.contains("corvanta_proxy::direct", spdlog::level::trace,
                              "直连传输完成: 上行 4194304 字节, 下行 4194304 字节"));
}

TEST(DirectOutbound, ResolvesDomainTargetsThroughTheDirectResolver) {
    const LoopbackPeersAreRemote echo_server_stands_for_a_remote_host;
    ThreadedServer server(echo);
    FakeDnsServer dns([](const Bytes& q) { return make_reply(q, {a_record(base::Ipv4Addr(127, 0, 0, 1))}); });
    DirectResolverOptions options;
    options.servers = {dns.address()};
    options.fallback = nullptr;
    const auto path = std::make_shared<DirectPath>(options);
    DirectOutbound direct(path);
    const Bytes payload = make_payload(100000, 8);
    // Mixed case and a final dot, as an application may send it; the lookup still needs just one
    // query.
    auto flow = run_flow(direct, proto::TargetAddr::domain("Echo.Test.", server.port()), payload);
    ASSERT_TRUE(flow.result) << flow.result.error().debug();
    EXPECT_EQ(flow.seen.received, payload);
    EXPECT_EQ(dns.queries(), 1);
}

TEST(DirectOutbound, FailuresCarryTheirContext) {
    const LoopbackPeersAreRemote echo_server_stands_for_a_remote_host;
    // Replies with no records and RCODE 3, which is NXDOMAIN.
    FakeDnsServer nx([](const Bytes& q) { return make_reply(q, {}, 3); });
    DirectResolverOptions options;
    options.servers = {nx.address()};
    options.fallback = nullptr;
    const auto path = std::make_shared<DirectPath>(options);
    DirectOutbound direct(path);

    const std::string nx_said = nx.address().to_string() + ": 应答 NXDOMAIN (域名不存在)";
    LogCapture logs;
    auto unresolved = run_flow(direct, proto::TargetAddr::domain("NoSuch.Test.", 80), {});
    ASSERT_FALSE(unresolved.result);
    // From the outermost step to the cause. The outer text keeps the target as it was given, while
    // the resolver's text shows the name it looked up, in lower case and without the final dot.
    EXPECT_EQ(unresolved.result.error().chain(),
              (std::vector<std::string>{"直连解析目标域名 NoSuch.Test.:80 失败",
                                        "无法通过物理网卡解析域名 nosuch.test 的真实 IP 地址", nx_said}));
    // The application only sees its connection close: the log says why,
    // the name as the peer sent it, escaped.
    auto forged = run_flow(direct, proto::TargetAddr::domain("x.test\nINFO forged", 443), {});
    ASSERT_FALSE(forged.result);
    // The line break in the second name must appear as a backslash and an n, or the rest of the
    // name would start a log line of its own.
    const std::vector<std::string> warned = {
        "直连目标域名 NoSuch.Test.:80 解析失败，连接已关闭: " + nx_said,
        "直连目标域名 x.test\\nINFO forged:443 解析失败，连接已关闭: " + nx_said,
    };
    auto warnings = logs.records("corvanta_proxy::direct");
    std::erase_if(warnings, [](const auto& r) { return r.level != spdlog::level::warn; });
    std::vector<std::string> texts;
    for (const auto& r : warnings) texts.push_back(r.text);
    // Comparing the whole list also fixes the number and order: one warning for each failed flow
    // and no others.
    EXPECT_EQ(texts, warned);

    // A port with no listener, so the connection is refused by the system at once.
    const auto closed = free_loopback_port();
    auto refused = run_flow(direct, loopback(closed), make_payload(10, 1));
    ASSERT_FALSE(refused.result);
    // The message names the target and then the address that was tried; for a target given as an
    // address the two are the same. The second entry is the system's own text, which differs
    // between platforms.
    EXPECT_EQ(refused.result.error().chain(),
              (std::vector<std::string>{fmt::format("直连连接目标 127.0.0.1:{0} (127.0.0.1:{0}) 失败", closed),
                                        connection_refused_text()}));
}

TEST(BlockOutbound, ClosesTheFlowAtOnceAndSucceeds) {
    LogCapture logs;
    BlockOutbound block;
    // Blocking counts as success, not as an error: the flow ends with a good result, and none of
    // the 1000 payload bytes gets a reply.
    auto flow = run_flow(block, proto::TargetAddr::domain("ads.example", 443), make_payload(1000, 2));
    EXPECT_TRUE(flow.result);
    EXPECT_TRUE(flow.seen.received.empty());
    EXPECT_TRUE(logs.contains("corvanta_proxy::block", spdlog::level::debug,
                              "策略命中 Block: 主动丢弃目标 ads.example:443 的连接"));
}

}  // namespace
}  // namespace corvanta::proxy

#include "health/node_probe.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include <asio/ip/tcp.hpp>

#include "support/loopback.hpp"
#include "support/loopback_peers.hpp"
#include "support/run_coroutine.hpp"

namespace corvanta::health {
namespace {

using namespace std::chrono_literals;
using testing::run_coroutine;

// Limits no loopback peer comes near, even under the sanitizers on a busy
// machine: a test that expects an answer never races them.
constexpr ProbeLimits kPatient{5000ms, 5000ms};

ProbeResult probe(std::string server, std::uint16_t port, std::string protocol, ProbeLimits limits = kPatient) {
    return run_coroutine(probe_node(std::move(server), port, std::move(protocol), limits));
}

TEST(ProbeLatency, TenthsOfAMillisecondAtLeastOneTenth) {
    struct Case {
        std::chrono::steady_clock::duration elapsed;
        double want;
    };
    const Case cases[] = {
        {0ns, 0.1}, {40us, 0.1}, {100us, 0.1}, {12340us, 12.3}, {12360us, 12.4}, {1500ms, 1500.0}, {2s, 2000.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(probe_latency_ms(c.elapsed), c.want) << c.elapsed.count();
    }
}

TEST(ProbeProtocol, HttpAnywhereInAnyCaseElseSocks5) {
    EXPECT_TRUE(probe_treats_as_http("HTTP"));
    EXPECT_TRUE(probe_treats_as_http("https"));
    EXPECT_TRUE(probe_treats_as_http("Http"));
    EXPECT_TRUE(probe_treats_as_http("my-http-node"));
    EXPECT_FALSE(probe_treats_as_http("SOCKS5"));
    EXPECT_FALSE(probe_treats_as_http(""));
    EXPECT_FALSE(probe_treats_as_http("HTP"));
}

TEST(ProbeNode, HttpNodeIsReadyOnceConnected) {
    testing::SilentListener listener;
    for (const char* protocol : {"HTTP", "https", "Http"}) {
        const auto r = probe("127.0.0.1", listener.port(), protocol);
        EXPECT_TRUE(r.success) << protocol;
        EXPECT_EQ(r.message, "HTTP 代理端口就绪");
        // No reply is awaited: the silent peer would hold it to the reply limit.
        EXPECT_GE(r.latency_ms, 0.1);
        EXPECT_LT(r.latency_ms, double(kPatient.socks_reply.count()));
    }
}

TEST(ProbeNode, HostNamesAreResolved) {
    testing::SilentListener listener;
    const auto r = probe("localhost", listener.port(), "HTTP");
    EXPECT_TRUE(r.success) << r.message;
}

TEST(ProbeNode, ClosedPortIsRefused) {
    const auto r = probe("127.0.0.1", testing::closed_loopback_port(), "SOCKS5");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.latency_ms, 0.0);
    EXPECT_TRUE(r.message.starts_with("连接被拒绝: ")) << r.message;
    EXPECT_GT(r.message.size(), std::string("连接被拒绝: ").size());
}

TEST(ProbeNode, UnresolvableHostIsRefused) {
    // A port nothing listens on: where the empty host reaches this computer
    // (Wine), a listener of someone else's must not answer the probe.
    const auto r = probe("", testing::closed_loopback_port(), "SOCKS5");
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.message.starts_with("连接被拒绝: ")) << r.message;
}

TEST(ProbeNode, SilentSocksPeerIsPlainTcpAfterTheReplyLimit) {
    testing::SilentListener listener;
    const auto r = probe("127.0.0.1", listener.port(), "SOCKS5", {5000ms, 200ms});
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, "TCP 连通");
    EXPECT_GE(r.latency_ms, 200.0);  // the wait for the reply counts
}

TEST(ProbeNode, GreetingRepliesDecideTheMessage) {
    struct Case {
        std::vector<std::uint8_t> reply;
        const char* message;
    };
    const Case cases[] = {
        {{0x05, 0x00}, "SOCKS5 握手成功"},
        {{0x05, 0x02}, "SOCKS5 握手成功"},
        {{0x05, 0xFF}, "代理端口连通"},
        {{0x04, 0x00}, "代理端口连通"},
        {{'H', 'T'}, "代理端口连通"},
        {{0x05}, "TCP 连通"},  // closed after one byte
        {{}, "TCP 连通"},      // closed without a reply
    };
    for (const auto& c : cases) {
        testing::GreetingPeer peer(c.reply);
        const auto r = probe("127.0.0.1", peer.port(), "SOCKS5");
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(peer.first_greeting(), (std::vector<std::uint8_t>{0x05, 0x01, 0x00}));
    }
}

TEST(ProbeNode, AnyOtherProtocolTextIsProbedAsSocks5) {
    testing::GreetingPeer peer({0x05, 0x00});
    const auto r = probe("127.0.0.1", peer.port(), "whatever");
    EXPECT_EQ(r.message, "SOCKS5 握手成功");
}

TEST(ProbeNode, ConnectionThatNeverCompletesTimesOut) {
    // Ended by the probe's limit: the system's own retries would end in a
    // connection error ("连接被拒绝: ...") minutes later.
    testing::UnansweredListener full;
    const auto r = probe("127.0.0.1", full.port(), "HTTP", {300ms, 200ms});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "连接超时 (Timeout)");
    EXPECT_EQ(r.latency_ms, 0.0);
}

TEST(TcpHandshakeTime, ConnectsAndClosesWithoutSendingElseNothing) {
    std::atomic<int> bytes_seen{-1};
    testing::ThreadedServer peer([&](asio::ip::tcp::socket& s) {
        std::array<char, 64> buf{};
        std::error_code ec;
        std::size_t total = 0;
        for (;;) {
            const auto n = s.read_some(asio::buffer(buf), ec);
            total += n;
            if (ec) break;
        }
        bytes_seen = static_cast<int>(total);
    });
    auto took = run_coroutine(tcp_handshake_time("127.0.0.1", peer.port(), 5000ms));
    ASSERT_TRUE(took.has_value());
    EXPECT_LT(*took, 5000ms);  // a handshake time, never the limit itself
    for (int i = 0; i < 200 && bytes_seen < 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(bytes_seen, 0);

    EXPECT_FALSE(run_coroutine(tcp_handshake_time("127.0.0.1", testing::closed_loopback_port(), 800ms)));
    EXPECT_FALSE(run_coroutine(tcp_handshake_time("", testing::closed_loopback_port(), 800ms)));
}

}  // namespace
}  // namespace corvanta::health

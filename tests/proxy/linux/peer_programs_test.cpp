// The outbounds against real Linux peers started as child processes (Python's
// http.server, tinyproxy, microsocks) and the Linux socket option behind the
// physical card's binding. Label `linux`: the Windows build leaves them out.
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proxy/direct_outbound.hpp"
#include "proxy/http_outbound.hpp"
#include "proxy/physical_connect.hpp"
#include "proxy/socks5_outbound.hpp"
#include "flow.hpp"
#include "support/child_process.hpp"
#include "support/loopback_peers.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"
#include "support/this_computer.hpp"

namespace corvanta::proxy {
namespace {

using namespace testing;

// Runs a payload through an outbound to a separately started server or proxy, then compares the
// bytes that came back, or the chain of error messages, with what is expected. A test picks a
// loopback port, starts the peer, waits until it answers, and only then hands run_flow or
// run_echo_flow the outbound and the target. A LoopbackPeersAreRemote has to live across those
// flows, because a proxy outbound refuses a target on this computer when its proxy is local too.
// Tests whose program is not installed are skipped rather than failed.
TEST(DirectOutbound, FetchesAFileFromAServerThatEndsItsReplyByClosing) {
    // Debian's interpreter when present: version-manager shims start slowly.
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    if (python == "python3" && !have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    TempFolder folder;
    const auto dir = folder.path();
    const Bytes body = make_payload(3 << 20, 31);
    // The unnamed stream is closed at the end of this statement, so the whole file is on disk
    // before the server can be asked for it.
    std::ofstream(dir / "blob.bin", std::ios::binary).write(reinterpret_cast<const char*>(body.data()), body.size());
    const auto port = free_loopback_port();
    {
        BackgroundProgram server({python, "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.string(),
                                  std::to_string(port)});
        ASSERT_TRUE(server.started());
        // A started process is not yet a listening one: without this wait the flow could connect
        // before the port is open and be refused.
        ASSERT_TRUE(wait_until_listening(port));
        const std::string request = "GET /blob.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        const LoopbackPeersAreRemote server_stands_for_a_remote_host;
        DirectOutbound direct(std::make_shared<DirectPath>());
        auto flow = run_flow(direct, loopback(port), Bytes(request.begin(), request.end()));
        ASSERT_TRUE(flow.result) << flow.result.error().debug();
        const std::string text(flow.seen.received.begin(), flow.seen.received.end());
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        ASSERT_EQ(text.rfind("HTTP/1.0 200", 0), 0u) << text.substr(0, 100);
        const auto body_at = text.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos);
        // The offset found in the text also holds for the received bytes, since the text is a
        // one-to-one copy. Were the blank line at 180, the body would start at 184, past its four
        // characters. Passing both ends makes a short or overlong body unequal too.
        EXPECT_TRUE(std::equal(body.begin(), body.end(), flow.seen.received.begin() + body_at + 4,
                               flow.seen.received.end()));
        EXPECT_EQ(flow.seen.received.size() - body_at - 4, body.size());
    }
}

TEST(PhysicalConnect, LoopbackDestinationsIgnoreThePublishedCard) {
    // An index no interface has: a socket bound to it could not connect.
    PhysicalCard card;
    card.set_index(999999);
    ThreadedServer server(echo);
    asio::io_context io;
    auto v4 = run_coroutine(io, connect_via_physical_nic(card, loopback(server.port())), {.threads = 2});
    ASSERT_TRUE(v4) << v4.error().debug();
    // Starts at a value that differs from the expected 0, so the check below passes only if the
    // kernel really wrote its answer.
    int bound = -1;
    socklen_t len = sizeof(bound);
    ASSERT_EQ(::getsockopt(v4->native_handle(), SOL_SOCKET, 62 /* SO_BINDTOIFINDEX */, &bound, &len), 0);
    // Index 0 means that the socket is bound to no interface.
    EXPECT_EQ(bound, 0);
}

// ---- against tinyproxy ----------------------------------------------------

class Tinyproxy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_program("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (scripts/deps.sh)";
        port = free_loopback_port();
        closed_port = free_loopback_port();
        config = folder.path() / "tinyproxy.conf";
        // CONNECT is allowed to the two listed ports alone. The closed port is listed so that a
        // request for it passes this filter and fails at the connection itself (500), while an
        // unlisted port is stopped by the filter (403).
        std::ofstream(config) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
                              << "Allow 127.0.0.1\nLogLevel Error\nBasicAuth alice s3cret\n"
                              << "ConnectPort " << echo_server.port() << "\nConnectPort " << closed_port << "\n";
        // With -d tinyproxy stays in the foreground, so the child process started here is the
        // proxy itself.
        proxy = std::make_unique<BackgroundProgram>(std::vector<std::string>{"tinyproxy", "-d", "-c", config.string()});
        ASSERT_TRUE(proxy->started());
        ASSERT_TRUE(wait_until_listening(port));
    }
    // The outer message expected when negotiation fails; the proxy's own answer is the next entry
    // in the chain.
    std::string negotiate(const proto::TargetAddr& target) const {
        return fmt::format("与 HTTP 代理 127.0.0.1:{} 协商目标 {} 失败", port, target.to_string());
    }

    // The proxy and the echo server behind it stand for other computers.
    const LoopbackPeersAreRemote peers_stand_for_remote_hosts;
    ThreadedServer echo_server{echo};
    TempFolder folder;
    std::uint16_t port = 0, closed_port = 0;
    std::filesystem::path config;
    // Declared last and so destroyed first, ahead of the folder with its configuration and the
    // echo server it connects to.
    std::unique_ptr<BackgroundProgram> proxy;
};

TEST_F(Tinyproxy, RelaysMegabytesWithBasicAuthorization) {
    HttpOutbound http(proxy_at(port, "alice", "s3cret"), std::make_shared<DirectPath>());
    const Bytes payload = make_payload(3 << 20, 21);
    auto flow = run_echo_flow(http, loopback(echo_server.port()), payload);
    ASSERT_TRUE(flow.result) << flow.result.error().debug();
    EXPECT_EQ(flow.seen.received, payload);
}

TEST_F(Tinyproxy, Refusals) {
    struct Case {
        proto::ProxyServer creds;
        proto::TargetAddr target;
        // The spaces matter: a bare 401 would also be found inside a number such as 44012.
        const char* status;  // the status code in the quoted line
    } cases[] = {
        // tinyproxy answers wrong credentials with 401, missing ones with 407.
        {proxy_at(port, "alice", "wrong"), loopback(echo_server.port()), " 401 "},
        {proxy_at(port), loopback(echo_server.port()), " 407 "},
        {proxy_at(port, "alice", "s3cret"), loopback(free_loopback_port()), " 403 "},  // port not allowed
        {proxy_at(port, "alice", "s3cret"), loopback(closed_port), " 500 "},  // nobody listens
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        HttpOutbound http(c.creds, std::make_shared<DirectPath>());
        auto flow = run_flow(http, c.target, make_payload(10, 1));
        ASSERT_FALSE(flow.result);
        const auto& chain = flow.result.error().chain();
        // Must stop the test on a mismatch, as both entries are indexed below.
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], negotiate(c.target));
        // The prefix ends before the minor version, so a reply in HTTP/1.0 or HTTP/1.1 passes.
        EXPECT_EQ(chain[1].rfind("HTTP CONNECT 代理握手失败: HTTP/1.", 0), 0u) << chain[1];
        EXPECT_NE(chain[1].find(c.status), std::string::npos) << chain[1];
    }
}

// ---- against microsocks -------------------------------------------------

class Microsocks : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_program("microsocks")) GTEST_SKIP() << "microsocks is not installed (scripts/deps.sh)";
    }
    // The proxy and the echo server behind it stand for other computers.
    const LoopbackPeersAreRemote peers_stand_for_remote_hosts;
    ThreadedServer echo_server{echo};
};

TEST_F(Microsocks, RelaysMegabytesWithAndWithoutAuthentication) {
    // The qualifier is needed: inside the test the plain name means the fixture class, not the
    // helper that runs the program.
    testing::Microsocks open;
    testing::Microsocks authed({"-u", "alice", "-P", "s3cret"});
    ASSERT_TRUE(open.ready());
    ASSERT_TRUE(authed.ready());
    const auto open_port = open.port(), auth_port = authed.port();
    const Bytes payload = make_payload(3 << 20, 11);

    Socks5Outbound plain(proxy_at(open_port), std::make_shared<DirectPath>());
    auto a = run_echo_flow(plain, loopback(echo_server.port()), payload);
    ASSERT_TRUE(a.result) << a.result.error().debug();
    EXPECT_EQ(a.seen.received, payload);

    Socks5Outbound with_auth(proxy_at(auth_port, "alice", "s3cret"), std::make_shared<DirectPath>());
    // This target is given by name, so the run also covers a request that leaves resolving to the
    // proxy.
    auto b = run_echo_flow(with_auth, proto::TargetAddr::domain("localhost", echo_server.port()), payload);
    ASSERT_TRUE(b.result) << b.result.error().debug();
    EXPECT_EQ(b.seen.received, payload);
}

TEST_F(Microsocks, Refusals) {
    testing::Microsocks authed({"-u", "alice", "-P", "s3cret"});
    ASSERT_TRUE(authed.ready());
    const auto auth_port = authed.port();
    const proto::TargetAddr target = loopback(echo_server.port());
    const std::string negotiate =
        fmt::format("与 SOCKS5 代理 127.0.0.1:{} 协商目标 {} 失败", auth_port, target.to_string());

    Socks5Outbound wrong(proxy_at(auth_port, "alice", "wrong"), std::make_shared<DirectPath>());
    auto w = run_flow(wrong, target, make_payload(10, 1));
    ASSERT_FALSE(w.result);
    EXPECT_EQ(w.result.error().chain(), (std::vector<std::string>{negotiate, "SOCKS5 用户名密码认证失败"}));

    // Without credentials the client has no method to offer that this proxy accepts, so it fails
    // before any password is sent.
    Socks5Outbound anonymous(proxy_at(auth_port), std::make_shared<DirectPath>());
    auto n = run_flow(anonymous, target, make_payload(10, 1));
    ASSERT_FALSE(n.result);
    EXPECT_EQ(n.result.error().chain(), (std::vector<std::string>{negotiate, "上游 SOCKS5 无可用认证机制"}));

    // The credentials are right this time, so the handshake gets as far as the connection, which
    // fails because nobody listens on the port.
    const auto closed = free_loopback_port();
    Socks5Outbound right(proxy_at(auth_port, "alice", "s3cret"), std::make_shared<DirectPath>());
    auto u = run_flow(right, loopback(closed), make_payload(10, 1));
    ASSERT_FALSE(u.result);
    // Spelled out again because the text prepared above names the echo server's port, not the
    // closed one.
    EXPECT_EQ(u.result.error().message(),
              fmt::format("与 SOCKS5 代理 127.0.0.1:{} 协商目标 127.0.0.1:{} 失败", auth_port, closed));
    // Only the text before the code is compared, which leaves open the error code that the proxy
    // picks.
    EXPECT_EQ(u.result.error().root_cause().rfind("SOCKS5 连接目标失败，错误码: 0x", 0), 0u)
        << u.result.error().debug();
}

}  // namespace
}  // namespace corvanta::proxy

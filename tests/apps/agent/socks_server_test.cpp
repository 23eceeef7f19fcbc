// One SOCKS5 client session of the agent against a fake process lookup and a
// real rule engine and dispatcher: what the client reads back, how the task
// ends, the capture line and the counters.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <thread>

#include <asio/write.hpp>

#include "apps/agent/socks_server.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "proxy/direct_resolver.hpp"
#include "proxy/endpoint.hpp"
#include "proxy/own_host.hpp"
#include "router/rule_engine.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/outbound_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/this_computer.hpp"

namespace corvanta::apps::agent {
namespace {

using testing::Bytes;

const Bytes kMethod = {0x05, 0x00};
const Bytes kSucceeded = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

proto::RuleConfig rule(std::string name, std::string outbound, std::optional<std::vector<std::string>> apps = {}) {
    proto::RuleConfig r;
    r.name = std::move(name);
    r.outbound = std::move(outbound);
    r.applications = std::move(apps);
    return r;
}

struct Outcome {
    Bytes received;  // everything the client read up to the close
    base::Result<void> ended;
};

class SocksSession : public ::testing::Test {
protected:
    std::shared_ptr<testing::FakeProcessSniffer> sniffer = std::make_shared<testing::FakeProcessSniffer>();
    std::shared_ptr<AgentStats> stats = std::make_shared<AgentStats>();
    testing::LogCapture logs{spdlog::level::debug};
    proxy::DirectPathHandle direct = std::make_shared<proxy::DirectPath>();

    void SetUp() override { sniffer->owner = proto::ProcessInfo{"curl", std::nullopt, std::nullopt, 77}; }

    ClientHandles handles(std::vector<proto::RuleConfig> rules, std::vector<proto::OutboundConfig> outbounds = {}) {
        auto engine = router::RuleEngine::create(rules, "direct");
        return ClientHandles{stats, sniffer, *engine,
                             std::make_shared<const proxy::OutboundDispatcher>(outbounds, direct)};
    }

    // The client writes `sends`, half-closes and reads until the session
    // closes. `peer` stands in for the client's address when given.
    Outcome serve(const Bytes& sends, const ClientHandles& h, std::optional<base::SocketAddr> peer = {}) {
        asio::io_context app_io, flow_io;
        auto pair = testing::make_socket_pair(app_io, flow_io);
        const auto from = peer.value_or(proxy::from_endpoint(pair.app.local_endpoint()));
        auto done = testing::start_coroutine(flow_io, handle_socks_client(std::move(pair.flow), from, h));
        std::thread runner([&] { flow_io.run_for(std::chrono::seconds(30)); });
        auto exchange = testing::exchange(pair.app, sends);
        runner.join();
        EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        return Outcome{exchange.received, done.get()};
    }

    std::vector<std::string> captures() const {
        std::vector<std::string> lines;
        for (const auto& r : logs.records("corvanta_agent::daemon"))
            if (r.level == spdlog::level::info) lines.push_back(r.text);
        return lines;
    }
};

// Refusals before the reply: nothing or only the method selection comes
// back, the connection closes and no counter moves.
TEST_F(SocksSession, HandshakeRefusals) {
    struct Case {
        const char* what;
        Bytes sends;
        Bytes received;
        const char* error;
    };
    const Case cases[] = {
        {"SOCKS4 greeting", {0x04, 0x01}, {}, "非标准 SOCKS5 客户端接入: 0x04"},
        {"hex in upper case", {0x4A, 0x00}, {}, "非标准 SOCKS5 客户端接入: 0x4A"},
        {"BIND after NMETHODS 0", {0x05, 0x00, 0x05, 0x02, 0x00, 0x01}, kMethod, "仅支持 TCP CONNECT 请求指令: 0x02"},
        {"UDP ASSOCIATE, only 02 offered", {0x05, 0x01, 0x02, 0x05, 0x03, 0x00, 0x01}, kMethod,
         "仅支持 TCP CONNECT 请求指令: 0x03"},
        {"ATYP 05", {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x05}, kMethod, "不支持的目标地址类型: 0x05"},
        {"ATYP FF", {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0xFF}, kMethod, "不支持的目标地址类型: 0xFF"},
    };
    const auto h = handles({rule("all", "block")});
    for (const auto& c : cases) {
        auto out = serve(c.sends, h);
        EXPECT_EQ(out.received, c.received) << c.what;
        ASSERT_FALSE(out.ended) << c.what;
        EXPECT_EQ(out.ended.error().message(), c.error) << c.what;
    }
    // Closing after the greeting, or inside a request, is an I/O error.
    auto closed = serve({0x05, 0x02, 0x00, 0x02}, h);
    EXPECT_EQ(closed.received, kMethod);
    EXPECT_FALSE(closed.ended);
    auto short_name = serve({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 0x05, 'a', 'b'}, h);
    EXPECT_FALSE(short_name.ended);

    EXPECT_EQ(stats->total_connections.load(), 0u);
    EXPECT_EQ(stats->active_connections.load(), 0u);
    EXPECT_TRUE(captures().empty());
}

// Accepted requests through a block outbound: the reply, then the close;
// the capture line shows the target as decided.
TEST_F(SocksSession, AcceptedRequestsAndTheirCaptureLines) {
    struct Case {
        const char* what;
        Bytes request;  // after the greeting
        std::string target;
    };
    const Case cases[] = {
        {"IPv4", {0x05, 0x01, 0x00, 0x01, 192, 0, 2, 7, 0x01, 0xBB}, "192.0.2.7:443"},
        {"VER and RSV not looked at", {0x09, 0x01, 0x7F, 0x01, 192, 0, 2, 7, 0x00, 0x50}, "192.0.2.7:80"},
        {"domain", {0x05, 0x01, 0x00, 0x03, 4, 'h', 'c', '.', 't', 0x1F, 0x40}, "hc.t:8000"},
        {"empty domain", {0x05, 0x01, 0x00, 0x03, 0, 0x00, 0x50}, ":80"},
        {"invalid UTF-8", {0x05, 0x01, 0x00, 0x03, 3, 'a', 0xFF, 'b', 0x00, 0x50}, "a\xEF\xBF\xBD" "b:80"},
        {"IPv6", {0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB},
         "[2001:db8::1]:443"},
    };
    const auto h = handles({rule("tools", "block", std::vector<std::string>{"curl"})});
    for (const auto& c : cases) {
        logs.clear();
        auto out = serve(join({{0x05, 0x01, 0x00}, c.request}), h);
        EXPECT_EQ(out.received, join({kMethod, kSucceeded})) << c.what;
        EXPECT_TRUE(out.ended) << c.what;
        auto lines = captures();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_NE(lines[0].find("[Agent 捕获] 进程=[curl] (源 127.0.0.1:"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(") -> 目标 [" + c.target + "] | 命中: [tools] -> 转发: [block]"), std::string::npos)
            << lines[0];
    }
    EXPECT_EQ(stats->total_connections.load(), std::size(cases));
    EXPECT_EQ(stats->active_connections.load(), 0u);
    EXPECT_EQ(stats->failed_connections.load(), 0u);
}

const Bytes kToDocumentationAddress = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 192, 0, 2, 7, 0x01, 0xBB};

// "local-socks" and a tag that is gone stand for the first proxy outbound:
// the capture line names that one, which carries the connection.
TEST_F(SocksSession, TheCaptureLineNamesTheOutboundThatCarriesTheConnection) {
    const testing::LoopbackPeersAreRemote closed_port_stands_for_a_remote_proxy;
    const std::uint16_t closed = testing::closed_loopback_port();
    for (const char* tag : {"local-socks", "deleted-node"}) {
        logs.clear();
        (void)serve(kToDocumentationAddress, handles({rule("all", tag)}, {testing::socks("backup", closed)}));
        const auto lines = captures();
        ASSERT_EQ(lines.size(), 1u) << tag;
        EXPECT_NE(lines[0].find("| 命中: [all] -> 转发: [backup]"), std::string::npos) << lines[0];
    }
}

// The owner is looked up by port only for a client on this computer: a
// remote client picks its source port and must not get a local process's
// rules.
TEST_F(SocksSession, OwnerOnlyForClientsOnThisComputer) {
    const auto h = handles({rule("tools", "block", std::vector<std::string>{"curl"}), rule("rest", "block")});
    (void)serve(kToDocumentationAddress, h, *base::SocketAddr::parse("192.0.2.50:40000"));
    sniffer->owner.reset();
    (void)serve(kToDocumentationAddress, h);
    auto lines = captures();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[Agent 捕获] 进程=[<未知进程>] (源 192.0.2.50:40000) -> 目标 [192.0.2.7:443] | 命中: [rest] -> 转发: [block]");
    EXPECT_NE(lines[1].find("进程=[<未知进程>] (源 127.0.0.1:"), std::string::npos) << lines[1];
    EXPECT_TRUE(peer_is_on_this_computer(*base::IpAddr::parse("::1"), *base::IpAddr::parse("::1")));
    EXPECT_TRUE(peer_is_on_this_computer(*base::IpAddr::parse("127.3.4.5"), *base::IpAddr::parse("10.0.0.1")));
    EXPECT_TRUE(peer_is_on_this_computer(*base::IpAddr::parse("10.0.0.1"), *base::IpAddr::parse("10.0.0.1")));
    EXPECT_FALSE(peer_is_on_this_computer(*base::IpAddr::parse("10.0.0.2"), *base::IpAddr::parse("10.0.0.1")));
}

TEST_F(SocksSession, CountersAndWarningsByOutcome) {
    const testing::LoopbackPeersAreRemote closed_port_stands_for_a_remote_host;
    const std::uint16_t closed = testing::closed_loopback_port();
    const Bytes to_closed = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1,
                             std::uint8_t(closed >> 8), std::uint8_t(closed)};
    struct Case {
        const char* what;
        std::vector<proto::RuleConfig> rules;
        Bytes sends;
        bool ok;
        std::uint64_t total, failed;
        std::string warning;  // empty: none
    };
    const std::vector<Case> cases = {
        {"closed after the greeting", {rule("all", "block")}, {0x05, 0x01, 0x00}, false, 0, 0, ""},
        {"blocked", {rule("all", "block")}, kToDocumentationAddress, true, 1, 0, ""},
        {"unknown tag", {rule("all", "nowhere")}, kToDocumentationAddress, false, 2, 0, "未检索到目标出站节点策略: nowhere"},
        {"refused target", {rule("all", "direct")}, to_closed, false, 3, 1,
         "流分流异常 [curl -> 127.0.0.1:" + std::to_string(closed) + "]: "},
    };
    for (const auto& c : cases) {
        logs.clear();
        auto out = serve(c.sends, handles(c.rules));
        EXPECT_EQ(bool(out.ended), c.ok) << c.what;
        EXPECT_EQ(stats->total_connections.load(), c.total) << c.what;
        EXPECT_EQ(stats->active_connections.load(), 0u) << c.what;
        EXPECT_EQ(stats->failed_connections.load(), c.failed) << c.what;
        auto warnings = logs.records("corvanta_agent::daemon");
        std::erase_if(warnings, [](const auto& r) { return r.level != spdlog::level::warn; });
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << c.what;
        } else {
            ASSERT_EQ(warnings.size(), 1u) << c.what;
            EXPECT_EQ(warnings[0].text.rfind(c.warning, 0), 0u) << warnings[0].text;
        }
        if (!c.ok && c.total > 0) {
            EXPECT_EQ(out.received, join({kMethod, kSucceeded})) << c.what;
        }
    }
    // The unknown tag's error names the tag.
    auto out = serve(kToDocumentationAddress, handles({rule("all", "nowhere")}));
    EXPECT_EQ(out.ended.error().message(), "未找到出站策略: nowhere");
}

// A client asks for this computer itself, by address or by name: the
// failure reply REP 0x02 and no counter, for a client on another computer
// and one on this computer alike (the agent's rights are not its clients'),
// one warning per client address.
TEST_F(SocksSession, NoClientReachesThisComputer) {
    const Bytes kNotAllowed = {0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    const auto remote = *base::SocketAddr::parse("192.0.2.50:40000");
    auto h = handles({rule("all", "direct")});
    // This computer's own address, besides loopback, for the test.
    auto saved_test = proxy::this_computer_slot().load();
    proxy::this_computer_slot().store(std::make_shared<const proxy::ThisComputerTest>([](const base::IpAddr& a) {
        return proxy::reaches_this_computer(a, {*base::IpAddr::parse("192.0.2.99")});
    }));
    auto domain = [](std::string name) {
        Bytes b = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, std::uint8_t(name.size())};
        b.insert(b.end(), name.begin(), name.end());
        b.insert(b.end(), {0x23, 0x82});
        return b;
    };
    struct Case {
        const char* what;
        Bytes sends;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"loopback", {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x23, 0x82}, "127.0.0.1:9090"},
        {"another loopback", {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 9, 9, 9, 0x23, 0x82}, "127.9.9.9:9090"},
        {"unspecified", {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0x23, 0x82}, "0.0.0.0:9090"},
        {"own address", {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 192, 0, 2, 99, 0x23, 0x82}, "192.0.2.99:9090"},
        {"IPv6 loopback",
         {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x23, 0x82},
         "[::1]:9090"},
        {"IPv4-mapped loopback",
         {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1, 0x23, 0x82},
         "[::ffff:127.0.0.1]:9090"},
        {"localhost", domain("LocalHost."), "LocalHost.:9090"},
        {"under localhost", domain("api.localhost"), "api.localhost:9090"},
        {"address as a name", domain("127.0.0.1"), "127.0.0.1:9090"},
    };
    struct Client {
        std::optional<base::SocketAddr> peer;  // none: a real loopback client
        const char* refusal;
    };
    for (const Client& client : {Client{remote, "拒绝远程客户端访问本机地址: "}, Client{{}, "拒绝本机客户端访问本机地址: "}}) {
        for (const auto& c : cases) {
            auto out = serve(c.sends, h, client.peer);
            EXPECT_EQ(out.received, join({kMethod, kNotAllowed})) << c.what;
            ASSERT_FALSE(out.ended) << c.what;
            EXPECT_EQ(out.ended.error().message(), client.refusal + c.target) << c.what;
        }
    }
    // A name that resolves to this computer, for the direct outbound: the
    // address the agent resolved is the one it would connect to.
    proxy::DirectResolverOptions options;
    options.servers = {};
    options.fallback = [](std::string host,
                          std::uint16_t port) -> asio::awaitable<base::Result<std::vector<base::SocketAddr>>> {
        if (host == "rebind.test") co_return std::vector<base::SocketAddr>{base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), port)};
        co_return std::vector<base::SocketAddr>{};
    };
    direct->resolver.store(std::make_shared<const proxy::DirectResolver>(options));
    for (const auto& peer : {std::optional<base::SocketAddr>(remote), std::optional<base::SocketAddr>()}) {
        auto rebound = serve(domain("rebind.test"), h, peer);
        EXPECT_EQ(rebound.received, join({kMethod, kNotAllowed}));
        auto unknown = serve(domain("nowhere.test"), h, peer);
        EXPECT_EQ(unknown.received, join({kMethod, Bytes{0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0}}));
    }

    EXPECT_EQ(stats->total_connections.load(), 0u);
    auto warnings = logs.records("corvanta_agent::daemon");
    std::erase_if(warnings, [](const auto& r) { return r.level != spdlog::level::warn; });
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].text, "拒绝远程客户端 192.0.2.50 访问本机地址 [127.0.0.1:9090]");
    EXPECT_EQ(warnings[1].text, "拒绝本机客户端 127.0.0.1 访问本机地址 [127.0.0.1:9090]");
    // A second client is reported again; another computer's address is served.
    logs.clear();
    (void)serve(cases[0].sends, h, *base::SocketAddr::parse("192.0.2.51:40000"));
    EXPECT_TRUE(logs.contains("corvanta_agent::daemon", spdlog::level::warn,
                              "拒绝远程客户端 192.0.2.51 访问本机地址 [127.0.0.1:9090]"));
    auto elsewhere = serve(join({{0x05, 0x01, 0x00}, {0x05, 0x01, 0x00, 0x01, 192, 0, 2, 98, 0x23, 0x82}}),
                           handles({rule("all", "block")}));
    EXPECT_EQ(elsewhere.received, join({kMethod, kSucceeded}));
    proxy::this_computer_slot().store(saved_test);
}

// Names from the network are written with their control characters
// escaped: a domain cannot forge a log line or move the terminal's cursor.
TEST_F(SocksSession, LoggedNamesAreEscaped) {
    const std::string name = "a\nINFO forged\x1b[2J";
    Bytes sends = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, std::uint8_t(name.size())};
    sends.insert(sends.end(), name.begin(), name.end());
    sends.insert(sends.end(), {0x00, 0x50});
    (void)serve(sends, handles({rule("all", "block")}));
    auto lines = captures();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("-> 目标 [a\\nINFO forged\\x1b[2J:80]"), std::string::npos) << lines[0];
    for (const auto& r : logs.records("corvanta_agent::daemon")) EXPECT_EQ(r.text.find('\n'), std::string::npos);
}

// A client that connects and sends nothing is let go after the handshake
// limit, its socket closed.
TEST_F(SocksSession, SilentClientsAreLetGo) {
    auto h = handles({rule("all", "block")});
    h.handshake_limit = std::chrono::milliseconds(200);
    for (const Bytes& sends : {Bytes{}, Bytes{0x05, 0x01}}) {
        asio::io_context app_io, flow_io;
        auto pair = testing::make_socket_pair(app_io, flow_io);
        asio::write(pair.app, asio::buffer(sends));
        const auto from = proxy::from_endpoint(pair.app.local_endpoint());
        auto done = testing::start_coroutine(flow_io, handle_socks_client(std::move(pair.flow), from, h));
        flow_io.run_for(std::chrono::seconds(30));
        ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        auto ended = done.get();
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().message(), "客户端未在 10 秒内完成 SOCKS5 握手");
        // The agent's end is closed: the client reads the end of the stream.
        std::array<std::uint8_t, 16> rest{};
        std::error_code ec;
        (void)pair.app.read_some(asio::buffer(rest), ec);
        EXPECT_EQ(ec, asio::error::eof);
    }
}

}  // namespace
}  // namespace corvanta::apps::agent

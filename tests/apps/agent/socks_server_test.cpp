// One SOCKS5 client session of the agent against a fake process lookup and a
// real rule engine and dispatcher: what the client reads back, how the task
// ends, the capture line and the counters.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "apps/agent/socks_server.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "proxy/endpoint.hpp"
#include "router/rule_engine.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/run_coroutine.hpp"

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

    void SetUp() override { sniffer->owner = proto::ProcessInfo{"curl", std::nullopt, std::nullopt, 77}; }

    ClientHandles handles(std::vector<proto::RuleConfig> rules, std::vector<proto::OutboundConfig> outbounds = {}) {
        auto engine = router::RuleEngine::create(rules, "direct");
        return ClientHandles{stats, sniffer, *engine, std::make_shared<const proxy::OutboundDispatcher>(outbounds)};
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

}  // namespace
}  // namespace corvanta::apps::agent

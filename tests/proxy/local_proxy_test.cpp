// A proxy on this computer connects from here, with its own rights: the
// proxy outbounds never ask one for a target on this computer, by address or
// by name, while a proxy on another computer is asked for every target (its
// loopback is not ours).
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "flow.hpp"
#include "platform/host_addresses.hpp"
#include "proxy/http_outbound.hpp"
#include "proxy/local_proxies.hpp"
#include "proxy/socks5_outbound.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_peers.hpp"
#include "support/this_computer.hpp"

namespace corvanta::proxy {
namespace {

using namespace testing;

proto::TargetAddr at(const char* address) { return *base::SocketAddr::parse(address); }
proto::TargetAddr name(std::string host) { return proto::TargetAddr::domain(std::move(host), 9090); }

struct Target {
    const char* what;
    proto::TargetAddr target;
    bool this_computer;
};

std::vector<Target> targets() {
    std::vector<Target> out = {
        {"loopback", at("127.0.0.1:9090"), true},
        {"another loopback address", at("127.0.0.2:9090"), true},
        {"IPv6 loopback", at("[::1]:9090"), true},
        {"IPv4-mapped loopback", at("[::ffff:127.0.0.1]:9090"), true},
        {"unspecified", at("0.0.0.0:9090"), true},
        {"IPv6 unspecified", at("[::]:9090"), true},
        {"localhost", name("localhost"), true},
        {"LOCALHOST with a final dot", name("LOCALHOST."), true},
        {"a name under .localhost", name("api.localhost"), true},
        {"loopback as a name", name("127.0.0.1"), true},
        {"IPv6 loopback as a name", name("[::1]"), true},
        {"IPv4-mapped loopback as a name", name("::ffff:127.0.0.1"), true},
        {"unspecified as a name", name("0.0.0.0"), true},
        // The proxy resolves names: one that its DNS maps to loopback is
        // not ours to judge, and another computer is what proxies are for.
        {"an ordinary name", name("api.example"), false},
        {"another computer", at("192.0.2.1:443"), false},
    };
    const std::vector<base::IpAddr> host = platform::host_addresses();
    const auto own = std::find_if_not(host.begin(), host.end(), [](const base::IpAddr& a) { return a.is_loopback(); });
    if (own != host.end()) {
        out.push_back({"an own address", base::SocketAddr(*own, 9090), true});
        out.push_back({"an own address as a name", name(own->to_string()), true});
    }
    return out;
}

struct ProxyKind {
    const char* what;
    std::function<std::unique_ptr<Outbound>(std::uint16_t port)> make;
    bool on_this_computer;
};

TEST(LocalProxy, IsNeverAskedForThisComputerWhileARemoteOneIsAskedForEverything) {
    const auto path = std::make_shared<DirectPath>();
    const ProxyKind kinds[] = {
        {"SOCKS5 on this computer", [&](std::uint16_t p) { return std::make_unique<Socks5Outbound>(proxy_at(p), path); },
         true},
        {"HTTP on this computer", [&](std::uint16_t p) { return std::make_unique<HttpOutbound>(proxy_at(p), path); },
         true},
        {"SOCKS5 on another computer",
         [&](std::uint16_t p) { return std::make_unique<Socks5Outbound>(proxy_at(p), path); }, false},
    };
    for (const auto& kind : kinds) {
        // The stand-in proxy reads what it is asked and hangs up.
        ThreadedServer proxy([](asio::ip::tcp::socket& s) {
            std::array<char, 64> buf{};
            std::error_code ec;
            s.read_some(asio::buffer(buf), ec);
        });
        std::optional<LoopbackPeersAreRemote> elsewhere;
        if (!kind.on_this_computer) elsewhere.emplace();
        const auto outbound = kind.make(proxy.port());
        const std::string proxy_text = fmt::format("127.0.0.1:{}", proxy.port());
        for (const auto& t : targets()) {
            SCOPED_TRACE(fmt::format("{}, {}", kind.what, t.what));
            const bool refused = kind.on_this_computer && t.this_computer;
            LogCapture logs;
            const int asked_before = proxy.accepted();
            auto flow = run_flow(*outbound, t.target, kOneByte);
            ASSERT_FALSE(flow.result);
            EXPECT_EQ(proxy.accepted() - asked_before, refused ? 0 : 1);
            const std::string target_text = t.target.to_string();
            if (refused) {
                EXPECT_EQ(flow.result.error().chain(),
                          (std::vector<std::string>{"拒绝经由本机代理连接本机地址: " + target_text}));
                EXPECT_TRUE(logs.contains("corvanta_proxy::socks5", spdlog::level::warn,
                                          fmt::format("拦截到经由本机代理 [{}] 指向本机的请求: {}，已拒绝",
                                                      proxy_text, target_text)));
            }
        }
    }
}

// Which proxy outbounds run on this computer, and at which address their
// proxy listens: by their server's text, as the outbounds judge a target
// (an own address counts, a name is not resolved; the unspecified address
// is loopback).
TEST(LocalProxies, ProxyOutboundsWhoseServerIsThisComputer) {
    struct Case {
        proto::OutboundProtocol::Kind kind;
        const char* server;
        const char* address;  // where its proxy listens; none: not local
    };
    const Case cases[] = {
        {proto::OutboundProtocol::Kind::Socks5, "127.0.0.1", "127.0.0.1:3128"},
        {proto::OutboundProtocol::Kind::Http, "127.0.0.2", "127.0.0.2:3128"},
        {proto::OutboundProtocol::Kind::Socks5, "localhost", "127.0.0.1:3128"},
        {proto::OutboundProtocol::Kind::Socks5, "LocalHost.", "127.0.0.1:3128"},
        {proto::OutboundProtocol::Kind::Socks5, "proxy.localhost", "127.0.0.1:3128"},
        {proto::OutboundProtocol::Kind::Socks5, "::1", "[::1]:3128"},
        {proto::OutboundProtocol::Kind::Socks5, "[::1]", "[::1]:3128"},
        {proto::OutboundProtocol::Kind::Socks5, "::ffff:127.0.0.1", "[::ffff:127.0.0.1]:3128"},
        {proto::OutboundProtocol::Kind::Socks5, "0.0.0.0", "127.0.0.1:3128"},
        {proto::OutboundProtocol::Kind::Socks5, "::", "[::1]:3128"},
        {proto::OutboundProtocol::Kind::Socks5, "192.0.2.1", nullptr},
        {proto::OutboundProtocol::Kind::Http, "proxy.example", nullptr},
        {proto::OutboundProtocol::Kind::Direct, "127.0.0.1", nullptr},
        {proto::OutboundProtocol::Kind::Block, "127.0.0.1", nullptr},
    };
    for (const auto& c : cases) {
        const std::vector<proto::OutboundConfig> outbounds = {
            {"first", proto::OutboundProtocol::direct()},
            {"p", proto::OutboundProtocol{c.kind, proto::ProxyServer{c.server, 3128, {}, {}}}}};
        std::vector<LocalProxy> expected;
        if (c.address) expected.push_back({"p", *base::SocketAddr::parse(c.address)});
        EXPECT_EQ(local_proxies(outbounds), expected) << c.server;
    }
}

}  // namespace
}  // namespace corvanta::proxy

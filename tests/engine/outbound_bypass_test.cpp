#include "engine/outbound_bypass.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/recording_command_runner.hpp"
#include "support/log_capture.hpp"
#include "support/outbound_configs.hpp"

namespace corvanta::engine {
namespace {

using base::Ipv4Addr;
using proto::OutboundConfig;
using proto::OutboundProtocol;
using proto::ProxyServer;

using testing::http;
using testing::socks;

struct Bypass : ::testing::Test {
    testing::RecordingCommandRunner runner;
    platform::NetshRouteCommands commands;
    SharedRouteManager rm{"CorvantaTun", runner, commands};
    std::vector<std::string> resolved;
    // What "moving.example" resolves to: besides a real server, addresses
    // of ours (the system's resolver asked our own fake-IP DNS).
    std::vector<base::IpAddr> moving{Ipv4Addr(198, 18, 0, 1), Ipv4Addr(10, 255, 0, 9), Ipv4Addr(203, 0, 113, 8)};
    BypassLookups lookups{
        [this](const std::string& host, std::uint16_t) -> std::vector<base::IpAddr> {
            resolved.push_back(host);
            if (host == "proxy.example")
                return {Ipv4Addr(203, 0, 113, 20), *base::IpAddr::parse("2001:db8::1"), Ipv4Addr(203, 0, 113, 21)};
            if (host == "moving.example") return moving;
            if (host == "2001:db8::5") return {*base::IpAddr::parse("2001:db8::5")};
            return {};
        },
    };

    // The prefixes of the bypass routes that were added or deleted
    // ("add"/"delete"), in order.
    std::vector<std::string> prefixes(const char* verb = "add") const {
        std::vector<std::string> out;
        for (auto& c : runner.commands()) {
            EXPECT_EQ(c.args.at(5), "interface=12");
            if (c.args.at(2) != verb) continue;
            if (c.args.at(2) == std::string("add")) EXPECT_EQ(c.args.at(6), "nexthop=192.168.1.1");
            out.push_back(c.args.at(4));
        }
        return out;
    }
    void apply(const proto::CorvantaConfig& config) {
        add_outbound_bypass_routes(rm, config, 12, "192.168.1.1", lookups);
    }
};

proto::CorvantaConfig with_outbounds(std::vector<OutboundConfig> outbounds) {
    proto::CorvantaConfig config;
    config.tun.address = "10.255.0.2/24";
    config.outbounds = std::move(outbounds);
    return config;
}

TEST_F(Bypass, OnlyDirectAndBlockAddNothingAndLogNothing) {
    testing::LogCapture logs;
    apply(with_outbounds({{"direct", OutboundProtocol::direct()}, {"block", OutboundProtocol::block()}}));
    EXPECT_TRUE(runner.commands().empty());
    EXPECT_TRUE(logs.records("corvanta_core::engine").empty());
    EXPECT_TRUE(resolved.empty());
}

// A proxy on this computer gets no route, whatever it is connected to: its
// own upstream connections go direct inside the engine, and a route for
// their peers would take those addresses out of the capture for everyone.
TEST_F(Bypass, EachKindOfServer) {
    testing::LogCapture logs;
    apply(with_outbounds({
        socks("local", "127.0.0.1", 10808),
        socks("idle", "localhost", 1080),
        socks("v6-local", "::1", 1081),
        http("ip", "203.0.113.30", 8080),
        socks("named", "proxy.example", 1080),  // two IPv4, one IPv6
        socks("unknown", "nowhere.invalid", 1080),
        socks("v6", "2001:db8::5", 1080),
        socks("loopback", "127.0.0.2", 1080),
        socks("LOCALHOST", "LOCALHOST", 1080),
        http("same", "203.0.113.30", 8080),     // one route for both
    }));

    EXPECT_EQ(resolved, (std::vector<std::string>{"proxy.example", "nowhere.invalid", "2001:db8::5"}));
    EXPECT_EQ(prefixes(), (std::vector<std::string>{"prefix=203.0.113.30/32", "prefix=203.0.113.20/32",
                                                    "prefix=203.0.113.21/32"}));
    EXPECT_EQ(rm.routes.bypass_routes().size(), 3u);

    const auto local = [](const char* tag, int port) {
        return fmt::format("出站配置 [{}] 的代理运行在本机 (本地端口 {}): 该代理进程自身发出的连接在引擎内直连，不添加旁路路由",
                           tag, port);
    };
    EXPECT_EQ(logs.texts("corvanta_core::engine"),
              (std::vector<std::string>{local("local", 10808), local("idle", 1080), local("v6-local", 1081),
                                        local("loopback", 1080), local("LOCALHOST", 1080)}));
}

// A proxy server's name that our own fake-IP DNS answered stands for
// addresses of ours: a route out of the card for one of those would take it
// from the capture.
TEST_F(Bypass, AddressesOfOursNeverGetARoute) {
    testing::LogCapture logs;
    apply(with_outbounds({socks("moving", "moving.example", 1080)}));
    EXPECT_EQ(prefixes(), (std::vector<std::string>{"prefix=203.0.113.8/32"}));
    EXPECT_EQ(logs.texts("corvanta_core::engine"),
              (std::vector<std::string>{
                  "不为 198.18.0.1 添加直连旁路路由: 它属于 Fake-IP 地址段",
                  "不为 10.255.0.9 添加直连旁路路由: 它属于虚拟网卡所在网段",
              }));

    const std::optional<Ipv4Addr> adapter = Ipv4Addr(10, 255, 0, 2);
    struct Case {
        Ipv4Addr address;
        bool routed;
    } cases[] = {
        {Ipv4Addr(198, 18, 0, 0), false},   {Ipv4Addr(198, 19, 255, 255), false}, {Ipv4Addr(198, 17, 255, 255), true},
        {Ipv4Addr(198, 20, 0, 0), true},    {Ipv4Addr(10, 255, 0, 255), false},   {Ipv4Addr(10, 255, 1, 1), true},
        {Ipv4Addr(127, 0, 0, 2), false},    {Ipv4Addr(0, 0, 0, 0), false},        {Ipv4Addr(224, 0, 0, 251), false},
        {Ipv4Addr(255, 255, 255, 255), false}, {Ipv4Addr(203, 0, 113, 1), true},
    };
    for (const auto& c : cases) EXPECT_EQ(!no_bypass_reason(c.address, adapter), c.routed) << c.address.to_string();
    EXPECT_FALSE(no_bypass_reason(Ipv4Addr(10, 255, 0, 9), std::nullopt)) << "no adapter address: no subnet of it";
}

// Each reload brings the routes to what the configuration asks for now:
// what is new is added, what is gone is removed, what stays is left alone.
TEST_F(Bypass, ReloadsAddWhatIsNewAndRemoveWhatIsGone) {
    apply(with_outbounds({http("a", "203.0.113.30", 8080), socks("moving", "moving.example", 1080)}));
    EXPECT_EQ(prefixes(), (std::vector<std::string>{"prefix=203.0.113.30/32", "prefix=203.0.113.8/32"}));

    runner.clear();
    moving = {Ipv4Addr(203, 0, 113, 9)};  // the name moved to another server
    apply(with_outbounds({http("a", "203.0.113.30", 8080), socks("moving", "moving.example", 1080),
                          http("b", "203.0.113.31", 8080)}));
    EXPECT_EQ(prefixes("delete"), (std::vector<std::string>{"prefix=203.0.113.8/32"}));
    EXPECT_EQ(prefixes(), (std::vector<std::string>{"prefix=203.0.113.9/32", "prefix=203.0.113.31/32"}));

    runner.clear();
    apply(with_outbounds({http("b", "203.0.113.31", 8080)}));  // "a" and "moving" deleted
    EXPECT_EQ(prefixes("delete"), (std::vector<std::string>{"prefix=203.0.113.30/32", "prefix=203.0.113.9/32"}));
    EXPECT_TRUE(prefixes().empty());
    EXPECT_EQ(rm.routes.bypass_routes(), (std::vector<BypassRoute>{{"203.0.113.31/32", 12, "192.168.1.1"}}));
    EXPECT_EQ(rm.server_routes, (std::vector<std::string>{"203.0.113.31/32"}));

    // The local ranges of the capture are not the outbounds' to remove.
    ASSERT_TRUE(rm.routes.add_bypass_route("10.0.0.0/8", 12, "192.168.1.1"));
    runner.clear();
    apply(with_outbounds({}));
    EXPECT_EQ(prefixes("delete"), (std::vector<std::string>{"prefix=203.0.113.31/32"}));
    EXPECT_EQ(rm.routes.bypass_routes(), (std::vector<BypassRoute>{{"10.0.0.0/8", 12, "192.168.1.1"}}));
}

TEST_F(Bypass, RouteErrorsAreDroppedAndTheLoopGoesOn) {
    runner.respond_with([](const base::Command&) -> base::Result<base::CommandOutput> {
        return base::Error::from_errno(2);
    });
    apply(with_outbounds({http("a", "203.0.113.30", 8080), http("b", "203.0.113.31", 8080)}));
    EXPECT_EQ(runner.commands().size(), 2u);
    EXPECT_TRUE(rm.routes.bypass_routes().empty());
    EXPECT_TRUE(rm.server_routes.empty());
}

}  // namespace
}  // namespace corvanta::engine

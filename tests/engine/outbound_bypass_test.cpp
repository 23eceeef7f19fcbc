#include "engine/outbound_bypass.hpp"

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
    std::vector<std::uint16_t> upstream_asked;
    std::vector<std::string> resolved;
    BypassLookups lookups{
        [this](std::uint16_t port) -> std::vector<Ipv4Addr> {
            upstream_asked.push_back(port);
            if (port == 10808) return {Ipv4Addr(203, 0, 113, 7), Ipv4Addr(198, 51, 100, 9)};
            return {};
        },
        [this](const std::string& host, std::uint16_t) -> std::vector<base::IpAddr> {
            resolved.push_back(host);
            if (host == "proxy.example")
                return {Ipv4Addr(203, 0, 113, 20), *base::IpAddr::parse("2001:db8::1"), Ipv4Addr(203, 0, 113, 21)};
            if (host == "2001:db8::5") return {*base::IpAddr::parse("2001:db8::5")};
            return {};
        },
    };

    // The prefixes of the bypass routes that were added, in order.
    std::vector<std::string> added_prefixes() const {
        std::vector<std::string> out;
        for (auto& c : runner.commands()) {
            EXPECT_EQ(c.args.at(2), "add");
            EXPECT_EQ(c.args.at(5), "interface=12");
            EXPECT_EQ(c.args.at(6), "nexthop=192.168.1.1");
            out.push_back(c.args.at(4));
        }
        return out;
    }
};

TEST_F(Bypass, OnlyDirectAndBlockAddNothingAndLogNothing) {
    testing::LogCapture logs;
    proto::CorvantaConfig config;
    config.outbounds = {{"direct", OutboundProtocol::direct()}, {"block", OutboundProtocol::block()}};
    RouteManager rm("CorvantaTun", runner, commands);
    add_outbound_bypass_routes(rm, config, 12, "192.168.1.1", lookups);
    EXPECT_TRUE(runner.commands().empty());
    EXPECT_TRUE(logs.records("corvanta_core::engine").empty());
    EXPECT_TRUE(upstream_asked.empty());
}

TEST_F(Bypass, EachKindOfServer) {
    testing::LogCapture logs;
    proto::CorvantaConfig config;
    config.outbounds = {
        socks("local", "127.0.0.1", 10808),   // two public peers
        socks("idle", "localhost", 1080),     // none
        socks("v6-local", "::1", 1081),
        http("ip", "203.0.113.30", 8080),
        socks("named", "proxy.example", 1080),  // two IPv4, one IPv6
        socks("unknown", "nowhere.invalid", 1080),
        socks("v6", "2001:db8::5", 1080),
        socks("not-local", "127.0.0.2", 1080),  // only the three exact texts count as local
        socks("LOCALHOST", "LOCALHOST", 1080),
        http("same", "203.0.113.30", 8080),     // the same route again: the runner decides
    };
    RouteManager rm("CorvantaTun", runner, commands);
    add_outbound_bypass_routes(rm, config, 12, "192.168.1.1", lookups);

    EXPECT_EQ(upstream_asked, (std::vector<std::uint16_t>{10808, 1080, 1081}));
    EXPECT_EQ(resolved, (std::vector<std::string>{"proxy.example", "nowhere.invalid", "2001:db8::5", "LOCALHOST"}));
    EXPECT_EQ(added_prefixes(),
              (std::vector<std::string>{"prefix=203.0.113.7/32", "prefix=198.51.100.9/32", "prefix=203.0.113.30/32",
                                        "prefix=203.0.113.20/32", "prefix=203.0.113.21/32", "prefix=127.0.0.2/32",
                                        "prefix=203.0.113.30/32"}));

    const auto texts = logs.texts("corvanta_core::engine");
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "根据出站配置 [local] (本地端口 10808) 动态探测到上游远端 VPS: [203.0.113.7, 198.51.100.9]",
                         "根据出站配置 [idle] (本地端口 1080) 动态探测到上游远端 VPS: []",
                         "根据出站配置 [v6-local] (本地端口 1081) 动态探测到上游远端 VPS: []",
                     }));
}

TEST_F(Bypass, RouteErrorsAreDroppedAndTheLoopGoesOn) {
    runner.respond_with([](const base::Command&) -> base::Result<base::CommandOutput> {
        return base::Error::from_errno(2);
    });
    proto::CorvantaConfig config;
    config.outbounds = {http("a", "203.0.113.30", 8080), http("b", "203.0.113.31", 8080)};
    RouteManager rm("CorvantaTun", runner, commands);
    add_outbound_bypass_routes(rm, config, 12, "192.168.1.1", lookups);
    EXPECT_EQ(runner.commands().size(), 2u);
    EXPECT_TRUE(rm.bypass_routes().empty());
}

}  // namespace
}  // namespace corvanta::engine

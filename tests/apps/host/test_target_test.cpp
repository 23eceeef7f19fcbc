// The `--target` of `test-rule` as each program reads it: `corvanta` keeps
// IP socket addresses and defaults to port 80, the agent always takes a
// domain target and defaults to 443.
#include <gtest/gtest.h>

#include "apps/host/test_target.hpp"

namespace corvanta::apps::host {
namespace {

proto::TargetAddr address(const char* text) { return proto::TargetAddr(*base::SocketAddr::parse(text)); }
proto::TargetAddr domain(const char* host, std::uint16_t port) { return proto::TargetAddr::domain(host, port); }

TEST(TestTarget, EachProgramsReadingOfHostsPortsAndAddresses) {
    struct Case {
        const char* text;
        proto::TargetAddr service;
        proto::TargetAddr agent;
    };
    const Case cases[] = {
        {"www.example.com:8443", domain("www.example.com", 8443), domain("www.example.com", 8443)},
        {"gateway:+8443", domain("gateway", 8443), domain("gateway", 8443)},
        {"gateway", domain("gateway", 80), domain("gateway", 443)},
        {"gateway:https", domain("gateway", 80), domain("gateway", 443)},
        {"gateway:", domain("gateway", 80), domain("gateway", 443)},
        {"gateway:99999", domain("gateway", 80), domain("gateway", 443)},
        {"gateway:-1", domain("gateway", 80), domain("gateway", 443)},
        {"gateway:0", domain("gateway", 0), domain("gateway", 0)},
        {"a:1:2", domain("a", 1), domain("a", 1)},
        {":7", domain("", 7), domain("", 7)},
        {"", domain("", 80), domain("", 443)},
        {"例子.测试:81", domain("例子.测试", 81), domain("例子.测试", 81)},
        // An IP literal with a port is an address only where the program
        // keeps addresses; without a port it is a host name in both.
        {"1.1.1.1:443", address("1.1.1.1:443"), domain("1.1.1.1", 443)},
        {"1.1.1.1", domain("1.1.1.1", 80), domain("1.1.1.1", 443)},
        {"[2001:db8::1]:8443", address("[2001:db8::1]:8443"), domain("[2001", 443)},
        {"[2001:db8::1]", domain("[2001", 80), domain("[2001", 443)},
        {"2001:db8::1", domain("2001", 80), domain("2001", 443)},
        {"::1", domain("", 80), domain("", 443)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_test_target(c.text, kServiceTargetReading), c.service) << c.text;
        EXPECT_EQ(parse_test_target(c.text, kAgentTargetReading), c.agent) << c.text;
    }
}

}  // namespace
}  // namespace corvanta::apps::host

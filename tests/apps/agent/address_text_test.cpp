// Address texts: the port announced to a hub, and turning the listen and hub
// addresses into socket addresses.
#include <gtest/gtest.h>

#include "apps/agent/address_text.hpp"
#include "support/run_coroutine.hpp"

namespace corvanta::apps::agent {
namespace {

TEST(AnnouncedPort, TextAfterTheLastColonElse1080) {
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"127.0.0.1:1080", 1080}, {"0.0.0.0:2080", 2080}, {"[::1]:1081", 1081}, {"localhost:+7000", 7000},
        {"127.0.0.1:0", 0},       {"2080", 2080},         {"127.0.0.1", 1080},  {"127.0.0.1:", 1080},
        {"a:65536", 1080},        {"a:http", 1080},       {"a:-1", 1080},       {"a: 80", 1080},
        {"[::1]", 1080},          {"", 1080},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(announced_port(text), port) << text;
}

TEST(ResolveAddressText, NumericAddressesNamesAndErrors) {
    auto resolve = [](const char* text) { return testing::run_coroutine(resolve_address_text(text)); };

    auto v4 = resolve("127.0.0.1:1080");
    ASSERT_TRUE(v4);
    ASSERT_EQ(v4->size(), 1u);
    EXPECT_EQ(v4->front(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1080));

    auto v6 = resolve("[::1]:1081");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->front(), asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 1081));

    auto named = resolve("localhost:9090");
    ASSERT_TRUE(named) << named.error().report();
    for (const auto& e : *named) {
        EXPECT_TRUE(e.address().is_loopback()) << e;
        EXPECT_EQ(e.port(), 9090);
    }

    const std::pair<const char*, const char*> errors[] = {
        {"127.0.0.1", "invalid socket address"},
        {"localhost:http", "invalid port value"},
        {"127.0.0.1:9090/", "invalid port value"},
        {"[::1]:99999", "invalid port value"},
    };
    for (const auto& [text, message] : errors) {
        auto r = resolve(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message(), message) << text;
    }
}

}  // namespace
}  // namespace corvanta::apps::agent

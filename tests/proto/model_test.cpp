/*
 * Pins down the text form of target addresses and transports, which tests elsewhere compare
 * literally, and checks that a cloned process list is independent of its source.
 */
#include "proto/model.hpp"

#include <gtest/gtest.h>

namespace corvanta::proto {
namespace {

TEST(TargetAddrText, SocketAndDomainForms) {
    auto sock = [](const char* s) { return TargetAddr(*base::SocketAddr::parse(s)); };
    // The longest run of zero groups is shortened, and of two equal runs the first. Dotted IPv4 is
    // kept for ::ffff: addresses but not for ::192.0.2.1. Domain text goes out unchanged, so "::1"
    // as a domain gets no brackets.
    const std::pair<TargetAddr, const char*> cases[] = {
        {sock("192.0.2.10:443"), "192.0.2.10:443"},
        {sock("[2001:db8:0:0:0:0:0:1]:443"), "[2001:db8::1]:443"},
        {sock("[2001:DB8:0:0:1:0:0:1]:80"), "[2001:db8::1:0:0:1]:80"},
        {sock("[::192.0.2.1]:1"), "[::c000:201]:1"},
        {sock("[::ffff:192.0.2.1]:1"), "[::ffff:192.0.2.1]:1"},
        {sock("[fe80::1%7]:22"), "[fe80::1%7]:22"},
        {sock("0.0.0.0:0"), "0.0.0.0:0"},
        {TargetAddr::domain("example.com", 443), "example.com:443"},
        {TargetAddr::domain("a:b", 443), "a:b:443"},
        {TargetAddr::domain("::1", 80), "::1:80"},
        {TargetAddr::domain("", 65535), ":65535"},
    };
    for (const auto& [t, want] : cases) EXPECT_EQ(t.to_string(), want);
}

TEST(FlowModel, TransportTextAndProcessListCopy) {
    EXPECT_STREQ(to_string(Transport::Tcp), "TCP");
    EXPECT_STREQ(to_string(Transport::Udp), "UDP");

    std::vector<ProcessInfo> list = {
        {"chrome.exe", std::filesystem::path("C:/x/chrome.exe"), std::nullopt, 7},
        {"System", std::nullopt, std::nullopt, 4},
    };
    auto copy = clone_process_list(list);
    EXPECT_EQ(copy, list);
    EXPECT_FALSE(copy[1].path);
    EXPECT_FALSE(copy[0].extra);
    // Changing the source after the copy shows that the names do not share storage.
    list[0].name = "changed";
    EXPECT_EQ(copy[0].name, "chrome.exe");
}

}  // namespace
}  // namespace corvanta::proto

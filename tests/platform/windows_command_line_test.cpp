#include "platform/windows_command_line.hpp"

#include <gtest/gtest.h>

namespace corvanta::platform {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatTheRunTimeWouldSplit) {
    struct Case {
        const char* arg;
        const char* quoted;
    };
    const Case cases[] = {
        {"interface", "interface"},
        {"name=CorvantaTun", "name=CorvantaTun"},
        {"name=My Tun", "\"name=My Tun\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"C:\\dir\\", "C:\\dir\\"},                 // no blank: backslashes stay literal
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},     // trailing backslashes doubled before the quote
        {"a\\\"b c", "\"a\\\\\\\"b c\""},           // backslash before a quote: doubled plus the escape
        {"a\\b c", "\"a\\b c\""},                   // backslash not before a quote: literal
        {"tab\there", "\"tab\there\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
}

TEST(WindowsCommandLine, JoinsProgramAndArguments) {
    EXPECT_EQ(windows_command_line({"netsh", {"interface", "ipv4", "set", "address", "name=Corvanta Tun"}}),
              "netsh interface ipv4 set address \"name=Corvanta Tun\"");
    EXPECT_EQ(windows_command_line({"C:\\Program Files\\x.exe", {}}), "\"C:\\Program Files\\x.exe\"");
}

}  // namespace
}  // namespace corvanta::platform

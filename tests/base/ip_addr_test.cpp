/*
 * Checks address text in both directions. Valid input is parsed and printed again, so different
 * spellings of one address end in a single canonical form; malformed input must be refused whole,
 * not read up to the first bad character. Socket addresses add a port, and brackets when the
 * address is IPv6.
 */
#include "base/ip_addr.hpp"

#include <gtest/gtest.h>

namespace corvanta::base {
namespace {

TEST(Ipv6Text, Rfc5952Form) {
    const std::pair<const char*, const char*> cases[] = {
        {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:DB8::1", "2001:db8::1"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},   // a single zero group stays
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // longest run wins
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first run on a tie
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},          // mapped keeps the dotted tail
        {"::192.0.2.1", "::c000:201"},                     // compatible does not
        {"fe80::1:2", "fe80::1:2"},
    };
    for (auto [in, out] : cases) {
        auto a = Ipv6Addr::parse(in);
        ASSERT_TRUE(a) << in;
        EXPECT_EQ(a->to_string(), out) << in;
    }
}

TEST(IpText, RejectsMalformed) {
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "1..2.3",
                            ":::", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "1:2:3:4:5:6:7", ":1::",
                            "1::2:", "::ffff:1.2.3", "g::1", "1:2:3:4:5:6:7::8:9"}) {
        EXPECT_FALSE(IpAddr::parse(bad)) << bad;
    }
    // Here :: stands for a single zero group beside seven written ones; with nine written groups,
    // as in the refused 1:2:3:4:5:6:7::8:9, nothing is left for it to fill.
    EXPECT_TRUE(IpAddr::parse("1:2:3:4:5:6:7::"));
    EXPECT_TRUE(IpAddr::parse("::2:3:4:5:6:7:8"));
    // The dotted tail fills the last two of the eight groups, so six come before it.
    EXPECT_TRUE(IpAddr::parse("1:2:3:4:5:6:1.2.3.4"));
    EXPECT_EQ(IpAddr::parse("0.0.0.0")->to_string(), "0.0.0.0");
}

TEST(SocketAddrText, ParseAndPrint) {
    const std::pair<const char*, const char*> ok[] = {
        {"223.5.5.5:53", "223.5.5.5:53"},
        {"[2001:db8::1]:443", "[2001:db8::1]:443"},
        {"[2001:db8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
        {"[fe80::1%3]:80", "[fe80::1%3]:80"},
        {"1.2.3.4:0080", "1.2.3.4:80"},
    };
    for (auto [in, out] : ok) {
        auto a = SocketAddr::parse(in);
        ASSERT_TRUE(a) << in;
        EXPECT_EQ(a->to_string(), out);
    }
    // Without brackets ::1:80 is itself an IPv6 address, so its last group cannot be told from a
    // port.
    for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "[::1]", "::1:80", "[::1]80",
                            "[::1%]:80", "host:80", "1.2.3.4:-1"}) {
        EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace corvanta::base

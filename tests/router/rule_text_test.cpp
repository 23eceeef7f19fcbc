// The small grammars and pattern tests that rules are made of.
#include <gtest/gtest.h>

#include "router/ip_network.hpp"
#include "router/patterns.hpp"
#include "base/decimal_port.hpp"
#include "router/port_range.hpp"
#include "router/text_forms.hpp"

namespace corvanta::router {
namespace {

using base::IpAddr;

// A number is at most one "+" followed by ASCII digits, with a value up to 65535. The limit is on
// the value and not the length, so seventeen digits with leading zeros still give 443. Blanks are
// refused here, which leaves trimming to the callers; "-0" and full-width digits are refused too.
TEST(PortGrammar, Numbers) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> want;
    };
    const Case cases[] = {
        {"443", 443},   {"+443", 443}, {"0", 0},           {"65535", 65535},        {"00080", 80},
        {"65536", {}},  {"70000", {}}, {"99999999999", {}}, {"+", {}},               {"", {}},
        {"-5", {}},     {"-0", {}},    {"++1", {}},        {" 1", {}},              {"1 ", {}},
        {"0x10", {}},   {"1e3", {}},   {"４４３", {}},      {"00000000000000443", 443},
    };
    for (const auto& c : cases) EXPECT_EQ(base::parse_decimal_port(c.text), c.want) << c.text;
}

// A single port becomes a range with equal ends. Otherwise the piece is cut at its hyphen, blanks
// around each end are trimmed, and each end follows the number grammar, so "+1-+2" is read as 1 to
// 2. An empty end, as in "-5" or "5-", makes the whole piece unreadable.
TEST(PortGrammar, Ranges) {
    struct Case {
        const char* piece;
        std::optional<PortRange> want;
    };
    const Case cases[] = {
        {"443", PortRange{443, 443}},
        {"+443", PortRange{443, 443}},
        {"8000-8100", PortRange{8000, 8100}},
        {"8000 - 8100", PortRange{8000, 8100}},
        {"8000\u3000-\u00a08100", PortRange{8000, 8100}},  // Unicode blanks around the hyphen
        {"+1-+2", PortRange{1, 2}},
        {"9000-8000", PortRange{9000, 8000}},  // kept; holds nothing
        {"1-2-3", {}},
        {"-5", {}},
        {"5-", {}},
        {"-", {}},
        {"abc", {}},
        {"70000", {}},
        {"1-70000", {}},
        {"1 2", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port_range(c.piece), c.want) << c.piece;

    // Both ends are inclusive. In a reversed range no port can be at least 9000 and at most 8000,
    // so even its own start is outside.
    EXPECT_FALSE((PortRange{9000, 8000}).contains(8500));
    EXPECT_FALSE((PortRange{9000, 8000}).contains(9000));
    EXPECT_TRUE((PortRange{8000, 8100}).contains(8000));
    EXPECT_TRUE((PortRange{8000, 8100}).contains(8100));
    EXPECT_FALSE((PortRange{8000, 8100}).contains(8101));
}

TEST(IpNetworkTest, Parse) {
    struct Case {
        const char* text;
        bool ok;
        unsigned prefix;
    };
    const Case cases[] = {
        {"10.0.0.0/8", true, 8},  {"10.0.0.5/8", true, 8},   {"0.0.0.0/0", true, 0},
        {"1.2.3.4/32", true, 32}, {"1.2.3.4/33", false, 0},  {"::/0", true, 0},
        {"::1/128", true, 128},   {"2001:db8::/129", false, 0}, {"10.0.0.0", false, 0},
        {"10.0.0.0/", false, 0},  {"/8", false, 0},          {"10.0.0.0/+8", false, 0},
        {"10.0.0.0/ 8", false, 0}, {"10.0.0.0/8/8", false, 0}, {"10.0.0/8", false, 0},
        {"example.com/8", false, 0},
    };
    for (const auto& c : cases) {
        auto net = IpNetwork::parse(c.text);
        ASSERT_EQ(net.has_value(), c.ok) << c.text;
        // The prefix of a refused row is only a filler and is not compared.
        if (net) {
            EXPECT_EQ(net->prefix_len(), c.prefix) << c.text;
        }
    }
}

TEST(IpNetworkTest, ContainsIgnoresHostBitsAndFamilies) {
    auto net = [](const char* t) { return *IpNetwork::parse(t); };
    auto ip = [](const char* t) { return *IpAddr::parse(t); };
    EXPECT_TRUE(net("10.0.0.0/8").contains(ip("10.1.2.3")));
    EXPECT_TRUE(net("10.0.0.5/8").contains(ip("10.200.0.1")));
    EXPECT_FALSE(net("10.0.0.0/8").contains(ip("11.0.0.0")));
    EXPECT_TRUE(net("192.0.2.128/25").contains(ip("192.0.2.255")));
    EXPECT_FALSE(net("192.0.2.128/25").contains(ip("192.0.2.127")));
    EXPECT_TRUE(net("0.0.0.0/0").contains(ip("203.0.113.9")));
    EXPECT_FALSE(net("0.0.0.0/0").contains(ip("::1")));
    // An IPv4-mapped address counts as IPv6, so an IPv4 network does not hold it.
    EXPECT_FALSE(net("0.0.0.0/0").contains(ip("::ffff:203.0.113.9")));
    EXPECT_FALSE(net("::/0").contains(ip("203.0.113.9")));
    EXPECT_TRUE(net("2001:db8::/32").contains(ip("2001:db8:ffff::1")));
    // 8000 in the third group sets bit 33, which is zero in the network; with /32 the same address
    // would be inside.
    EXPECT_FALSE(net("2001:db8::/33").contains(ip("2001:db8:8000::1")));
    EXPECT_TRUE(IpNetwork::host(ip("::1")).contains(ip("::1")));
    EXPECT_FALSE(IpNetwork::host(ip("::1")).contains(ip("::2")));
    EXPECT_EQ(IpNetwork::host(ip("10.1.2.3")), net("10.1.2.3/32"));
}

// A pattern without an outer "*" must equal the whole candidate or its last path component, after
// either kind of slash: "app.exe" fits "c:\\tools\\app.exe" but not "myapp.exe". A star at the end
// asks for a prefix, one at the start for a suffix, and one at both ends for a substring. A lone
// "*" is a suffix test for nothing, so it fits even the empty candidate.
TEST(AppPattern, Table) {
    struct Case {
        const char* candidate;
        const char* pattern;
        bool want;
    };
    const Case cases[] = {
        {"app.exe", "app.exe", true},
        {"c:\\tools\\app.exe", "app.exe", true},
        {"/usr/bin/app.exe", "app.exe", true},
        {"myapp.exe", "app.exe", false},
        {"c:\\tools\\myapp.exe", "app.exe", false},
        {"app.exe", "c:\\tools\\app.exe", false},
        {"myapp.exe", "*app*", true},
        {"app", "*app*", true},
        {"ap", "*app*", false},
        {"appx.exe", "app*", true},
        {"xapp.exe", "app*", false},
        {"chrome.exe", "*.exe", true},
        {"chrome.com", "*.exe", false},
        {"", "*", true},
        {"anything", "*", true},
        {"x*", "**", true},  // too short for "*word*": a suffix test for "*"
        {"xy", "**", false},
        {"a*b", "a*b", true},  // an inner "*" is an ordinary character
        {"axb", "a*b", false},
        {"curl", "curl", true},
        {"curl.exe", "curl", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app_pattern_matches(c.candidate, c.pattern), c.want) << c.candidate << " ~ " << c.pattern;
}

// "*." is the only wildcard form. The rest must equal the host or follow a dot in it, which keeps
// "badexample.com" out of "*.example.com". With "*." the rest is empty, so the empty host and any
// host ending in a dot fit.
TEST(DomainPattern, Table) {
    struct Case {
        const char* host;
        const char* pattern;
        bool want;
    };
    const Case cases[] = {
        {"example.com", "*.example.com", true},
        {"www.example.com", "*.example.com", true},
        {"a.b.example.com", "*.example.com", true},
        {"badexample.com", "*.example.com", false},
        {"example.com.evil", "*.example.com", false},
        {"example.com", "example.com", true},
        {"www.example.com", "example.com", false},
        {"www.example.com", "*example.com", false},  // no dot: only the equal host
        {"*example.com", "*example.com", true},
        {"x.", "*.", true},
        {"", "*.", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(domain_pattern_matches(c.host, c.pattern), c.want) << c.host << " ~ " << c.pattern;
}

TEST(TextForms, DebugQuoted) {
    EXPECT_EQ(debug_quoted("app.exe"), "\"app.exe\"");
    EXPECT_EQ(debug_quoted("微信.exe"), "\"微信.exe\"");
    EXPECT_EQ(debug_quoted("a\"b\\c'd"), "\"a\\\"b\\\\c'd\"");
    // The explicit length of 9 carries the text past its embedded NUL; without it the string would
    // end after "z".
    EXPECT_EQ(debug_quoted(std::string("t\tr\rn\nz\0e", 9)), "\"t\\tr\\rn\\nz\\0e\"");
    // The bytes c2 85 are the UTF-8 form of the single control character U+0085, so they give one
    // escape and not two. Printable non-ASCII text, as in the second check, stays unescaped.
    EXPECT_EQ(debug_quoted("\x1b\x7f\xc2\x85"), "\"\\u{1b}\\u{7f}\\u{85}\"");
}

}  // namespace
}  // namespace corvanta::router

/*
 * Checks the address, prefix, endpoint and protocol types through their text forms, their
 * classification and their prefix arithmetic. The types for a single IP version convert into
 * version-neutral ones, and several cases run through both layers to show that the wrapper still
 * keeps IPv4 and IPv6 apart. Caller errors surface as StackPanic, and there the message text is
 * part of what is checked.
 */
#include <gtest/gtest.h>

#include "stack/panic.hpp"
#include "stack/wire/ip_address.hpp"
#include "stack/wire/ip_cidr.hpp"
#include "stack/wire/ip_endpoint.hpp"
#include "stack/wire/ip_protocol.hpp"
#include "stack/wire/ip_repr.hpp"

namespace brindle {
namespace {

Ipv6Address v6(std::array<std::uint16_t, 8> g) { return Ipv6Address::from_segments(g); }

TEST(Address, TextForms) {
    EXPECT_EQ(IpAddress(Ipv4Address(203, 0, 113, 9)).to_string(), "203.0.113.9");
    EXPECT_EQ(IpAddress(Ipv4Address(203, 0, 113, 9)).debug_string(), "Ipv4(203.0.113.9)");
    EXPECT_EQ(IpAddress(v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})).to_string(), "2001:db8::1");
    EXPECT_EQ(IpAddress(v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})).debug_string(), "Ipv6(2001:db8::1)");

    // IPv6 endpoints are printed without brackets, so the port is whatever follows the last colon.
    EXPECT_EQ((IpEndpoint{Ipv6Address::LOOPBACK, 8080}).to_string(), "::1:8080");
    EXPECT_EQ((IpEndpoint{v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 80}).to_string(), "fe80::1:80");
    EXPECT_EQ((IpEndpoint{Ipv4Address(192, 0, 2, 1), 443}).to_string(), "192.0.2.1:443");
    EXPECT_EQ(IpListenEndpoint(std::nullopt, 53).to_string(), "*:53");
    EXPECT_EQ(IpListenEndpoint(IpAddress(Ipv4Address(192, 0, 2, 1)), 53).to_string(), "192.0.2.1:53");

    EXPECT_EQ(Ipv4Cidr(Ipv4Address(192, 0, 2, 1), 24).debug_string(), "Cidr { address: 192.0.2.1, prefix_len: 24 }");
    // Building a prefix keeps the host bits: ::1 with length 0 still prints ::1. Masking is left
    // to network().
    EXPECT_EQ(IpCidr(Ipv6Address::LOOPBACK, 0).debug_string(), "Ipv6(Cidr { address: ::1, prefix_len: 0 })");
    EXPECT_EQ(IpCidr(Ipv4Address(0, 0, 0, 1), 0).to_string(), "0.0.0.1/0");

    EXPECT_EQ(debug_string(IpProtocol::Tcp), "Tcp");
    EXPECT_EQ(debug_string(IpProtocol::Ipv6Opts), "Ipv6Opts");
    // A protocol number without a name is still a valid value, and its text keeps the number.
    EXPECT_EQ(debug_string(IpProtocol(47)), "Unknown(47)");
}

TEST(Address, Predicates) {
    EXPECT_TRUE(Ipv4Address(224, 0, 0, 5).is_multicast());
    EXPECT_TRUE(Ipv4Address(239, 255, 255, 255).is_multicast());
    EXPECT_FALSE(Ipv4Address(240, 0, 0, 1).is_multicast());
    EXPECT_FALSE(Ipv4Address::BROADCAST.is_unicast());
    EXPECT_FALSE(Ipv4Address::UNSPECIFIED.is_unicast());
    EXPECT_TRUE(Ipv4Address(203, 0, 113, 7).is_unicast());
    EXPECT_TRUE(IpAddress(Ipv4Address::BROADCAST).is_broadcast());
    EXPECT_FALSE(IpAddress(Ipv6Address::LINK_LOCAL_ALL_NODES).is_unicast());
    EXPECT_TRUE(IpAddress(Ipv6Address::UNSPECIFIED).is_unspecified());
    EXPECT_TRUE(IpAddress(Ipv6Address::LOOPBACK).is_unicast());
}

TEST(Address, ScopeOfIpv6) {
    // In an ff00::/8 address the low four bits of the second octet give the scope: ff05 holds 5,
    // site-local, while ff03 holds a value with no name here and maps to Unknown. Other addresses
    // go by prefix, and the unique local fd00:: counts as Global.
    const std::pair<Ipv6Address, MulticastScope> cases[] = {
        {Ipv6Address::LINK_LOCAL_ALL_NODES, MulticastScope::LinkLocal},
        {v6({0xff01, 0, 0, 0, 0, 0, 0, 1}), MulticastScope::InterfaceLocal},
        {v6({0xff05, 0, 0, 0, 0, 0, 0, 2}), MulticastScope::SiteLocal},
        {v6({0xff0e, 0, 0, 0, 0, 0, 0, 1}), MulticastScope::Global},
        {v6({0xff03, 0, 0, 0, 0, 0, 0, 1}), MulticastScope::Unknown},
        {v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), MulticastScope::LinkLocal},
        {v6({0xfe80, 0, 0, 1, 0, 0, 0, 1}), MulticastScope::Unknown},  // not fe80:0:0:0
        {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), MulticastScope::Global},
        {v6({0xfd00, 0, 0, 0, 0, 0, 0, 1}), MulticastScope::Global},
        {Ipv6Address::LOOPBACK, MulticastScope::Unknown},
    };
    for (auto [addr, scope] : cases) EXPECT_EQ(addr.multicast_scope(), scope) << addr.to_string();
}

TEST(Cidr, Contains) {
    // Length 0 matches every IPv4 address, whatever host bits are stored. It is an edge case for
    // mask code, since shifting a 32-bit value by 32 is undefined in C++.
    const Ipv4Cidr any(Ipv4Address(0, 0, 0, 1), 0);
    EXPECT_TRUE(any.contains(Ipv4Address(203, 0, 113, 9)));
    EXPECT_TRUE(IpCidr(any).contains(Ipv4Address(255, 255, 255, 255)));
    // Even a zero-length prefix matches only addresses of its own version.
    EXPECT_FALSE(IpCidr(any).contains(Ipv6Address::LOOPBACK));
    EXPECT_FALSE(IpCidr(Ipv6Address::LOOPBACK, 0).contains(Ipv4Address(1, 2, 3, 4)));
    EXPECT_TRUE(IpCidr(Ipv6Address::LOOPBACK, 0).contains(v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})));

    // Fifteen bits cover the first octet and the top seven of the second, so 198.18 and 198.19 are
    // inside and 198.20 is the first address block outside.
    const Ipv4Cidr net(Ipv4Address(198, 18, 3, 4), 15);
    EXPECT_TRUE(net.contains(Ipv4Address(198, 19, 255, 255)));
    EXPECT_FALSE(net.contains(Ipv4Address(198, 20, 0, 0)));
    EXPECT_TRUE(Ipv4Cidr(Ipv4Address(192, 0, 2, 1), 32).contains(Ipv4Address(192, 0, 2, 1)));
    EXPECT_FALSE(Ipv4Cidr(Ipv4Address(192, 0, 2, 1), 32).contains(Ipv4Address(192, 0, 2, 2)));

    // The prefix ends four bits into the third group, so only the top hex digit of that group
    // counts: f123 shares the f of ff00, e000 does not.
    const Ipv6Cidr p(v6({0x2001, 0xdb8, 0xff00, 0, 0, 0, 0, 0}), 36);  // 2001:db8:f000::/36 effectively
    EXPECT_TRUE(p.contains(v6({0x2001, 0xdb8, 0xf123, 0, 0, 0, 0, 9})));
    EXPECT_FALSE(p.contains(v6({0x2001, 0xdb8, 0xe000, 0, 0, 0, 0, 9})));
    EXPECT_TRUE(Ipv6Cidr(Ipv6Address::LOOPBACK, 128).contains(Ipv6Address::LOOPBACK));
}

TEST(Cidr, BroadcastAndCommonPrefix) {
    EXPECT_EQ(Ipv4Cidr(Ipv4Address(0, 0, 0, 1), 0).broadcast(), Ipv4Address::BROADCAST);
    EXPECT_EQ(Ipv4Cidr(Ipv4Address(192, 0, 2, 1), 24).broadcast(), Ipv4Address(192, 0, 2, 255));
    // Prefixes of 31 and 32 bits have no broadcast address, so callers must be ready for an empty
    // result.
    EXPECT_EQ(Ipv4Cidr(Ipv4Address(192, 0, 2, 1), 31).broadcast(), std::nullopt);
    EXPECT_EQ(Ipv4Cidr(Ipv4Address(192, 0, 2, 1), 32).broadcast(), std::nullopt);
    EXPECT_EQ(Ipv4Cidr(Ipv4Address(192, 0, 2, 77), 24).network(), Ipv4Cidr(Ipv4Address(192, 0, 2, 0), 24));

    const Ipv6Cidr c(v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 64);
    // The two addresses agree on 126 bits, but the answer never exceeds the prefix length of 64.
    EXPECT_EQ(c.common_prefix(v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2})), 64);  // capped
    // db8 and db9 differ only in the lowest bit of the second group, which is bit 32 from the top,
    // so 31 bits agree.
    EXPECT_EQ(c.common_prefix(v6({0x2001, 0xdb9, 0, 0, 0, 0, 0, 1})), 31);
    EXPECT_EQ(c.common_prefix(v6({0xa001, 0, 0, 0, 0, 0, 0, 0})), 0);
    EXPECT_EQ(Ipv6Cidr(Ipv6Address::LOOPBACK, 128).common_prefix(Ipv6Address::LOOPBACK), 128);
}

TEST(CallerErrors, PanicWithTheirTexts) {
    // Returns the text of the panic that f raises. The fallback string turns a missing panic into
    // a readable mismatch, and an exception of another type escapes and fails the test.
    auto message_of = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const StackPanic& e) {
            return e.what();
        }
        return "no panic";
    };
    EXPECT_EQ(message_of([] { Ipv4Cidr(Ipv4Address(), 33); }), "assertion failed: prefix_len <= 32");
    EXPECT_EQ(message_of([] { Ipv6Cidr(Ipv6Address(), 129); }), "assertion failed: prefix_len <= 128");
    EXPECT_EQ(message_of([] {
                  IpRepr::make(Ipv4Address(192, 0, 2, 1), Ipv6Address::LOOPBACK, IpProtocol::Tcp, 0, 64);
              }),
              "IP version mismatch: src=Ipv4(192.0.2.1) dst=Ipv6(::1)");
    // Three octets fit neither the 4 of IPv4 nor the 16 of IPv6, so both from_bytes calls must
    // refuse the span.
    const std::uint8_t three[3] = {1, 2, 3};
    EXPECT_THROW(Ipv4Address::from_bytes(three), StackPanic);
    EXPECT_THROW(Ipv6Address::from_bytes(three), StackPanic);
}

TEST(Address, BaseConversionRoundTrips) {
    const IpAddress a = Ipv6Address::from_segments({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x42});
    EXPECT_EQ(IpAddress::from_base(a.to_base()), a);
    const IpAddress b = Ipv4Address(198, 51, 100, 3);
    EXPECT_EQ(IpAddress::from_base(b.to_base()), b);
}

}  // namespace
}  // namespace brindle

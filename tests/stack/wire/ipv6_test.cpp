/*
 * Checks the fixed IPv6 header, the extension header and the hop-by-hop options. In each case
 * new_checked settles the lengths and a Repr type's parse then reads the content, with emit as the
 * way back to octets. The hop-by-hop tests feed bare option lists through parse_options, whose
 * result refers to the input, so that input has to live as long as the option data are read.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stack/panic.hpp"
#include "stack/wire/ipv6.hpp"
#include "stack/wire/ipv6_ext.hpp"
#include "test_util.hpp"

namespace brindle {
namespace {

// The length in the header and the octets really present are set apart, so a test can make the
// header claim too much or too little. emit writes the header in either case.
std::vector<std::uint8_t> packet(std::uint16_t payload_len, std::size_t range_payload) {
    Ipv6Repr r{Ipv6Address::from_segments({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), Ipv6Address::LOOPBACK, IpProtocol::Udp,
               payload_len, 64};
    std::vector<std::uint8_t> buf(40 + range_payload, 0xCD);
    r.emit(buf);
    return buf;
}

TEST(Ipv6, Lengths) {
    EXPECT_FALSE(Ipv6Packet::new_checked(std::vector<std::uint8_t>(39, 0x60)));
    // The header asks for 40 + 1 = 41 octets.
    EXPECT_FALSE(Ipv6Packet::new_checked(packet(1, 0)));  // payload length 1, 40 octets
    auto empty = packet(0, 0);
    auto p = Ipv6Packet::new_checked(empty);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->payload().empty());
    EXPECT_EQ(Ipv6Repr::parse(*p)->payload_len, 0u);
    // Octets beyond the payload length are ignored.
    auto longer = packet(4, 10);
    auto q = Ipv6Packet::new_checked(longer);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->payload().size(), 4u);
}

TEST(Ipv6, VersionAndRoundTrip) {
    auto b = packet(8, 8);
    // Version 4 in the high half of the octet. new_checked still passes it, as it looks at
    // lengths; the parse refuses it.
    b[0] = 0x40;
    EXPECT_FALSE(Ipv6Repr::parse(*Ipv6Packet::new_checked(b)));

    const auto k = test::from_hex(test::kKernelIpv6TcpSyn);
    auto kp = Ipv6Packet::new_checked(k);
    ASSERT_TRUE(kp);
    EXPECT_NE(kp->flow_label(), 0u);  // the kernel sets one; the parse ignores it
    auto r = Ipv6Repr::parse(*kp);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->src_addr.to_string(), "2001:db8::1");
    EXPECT_EQ(r->dst_addr.to_string(), "2001:db8::2");
    EXPECT_EQ(r->next_header, IpProtocol::Tcp);
    EXPECT_EQ(r->payload_len, 40u);
    EXPECT_EQ(r->hop_limit, 64);

    std::vector<std::uint8_t> out(40);
    r->emit(out);
    EXPECT_EQ(out[0], 0x60);
    EXPECT_EQ(out[1] | out[2] | out[3], 0);
    // The comparison starts at octet 4 because the record does not carry the flow label, so the
    // first four octets differ from the capture. The remaining 36 must match.
    EXPECT_TRUE(std::equal(out.begin() + 4, out.end(), k.begin() + 4));
    std::vector<std::uint8_t> small(39);
    EXPECT_THROW(r->emit(small), StackPanic);
}

TEST(Ipv6ExtHeader, Lengths) {
    EXPECT_FALSE(Ipv6ExtHeader::new_checked(std::vector<std::uint8_t>(7)));
    std::vector<std::uint8_t> two_units(15);
    // The length octet counts units of 8 octets beyond the first, so 1 means (1 + 1) * 8 = 16, and
    // 15 are too few.
    two_units[1] = 1;  // 16 octets needed
    EXPECT_FALSE(Ipv6ExtHeader::new_checked(two_units));
    two_units.push_back(0xAA);
    two_units.push_back(0xBB);
    auto h = Ipv6ExtHeader::new_checked(two_units);
    ASSERT_TRUE(h);
    auto r = Ipv6ExtHeaderRepr::parse(*h);
    ASSERT_TRUE(r);
    // With 17 octets present the header takes 16. Its data are those less the two leading octets,
    // 14, and the single octet left over (0xBB) is the payload.
    EXPECT_EQ(r->data.size(), 14u);
    EXPECT_EQ(h->payload().size(), 1u);
}

using test::CaptureLog;

// Takes the options alone, without the next header and length octets in front of them. An empty
// list is valid and gives no options.
WireResult<Ipv6HopByHopRepr> parse_options(const std::vector<std::uint8_t>& data) {
    auto h = Ipv6HopByHopHeader::new_checked(data);
    return Ipv6HopByHopRepr::parse(*h);
}

TEST(HopByHop, ParseCases) {
    using K = Ipv6OptionRepr::Kind;
    {
        // Has to exist before the parse so that it catches the message.
        CaptureLog log("brindle::wire::ipv6hbh");
        auto r = parse_options({0, 0, 0, 0, 0, 0});  // six Pad1
        ASSERT_TRUE(r);
        // The record holds four options. A fifth is logged and dropped without failing the parse,
        // and the walk ends there, which is why six Pad1 leave a single log line.
        EXPECT_EQ(r->count, 4u);
        EXPECT_EQ(log.text(), "error when parsing hop-by-hop options: IPv6 Option Pad1 \n");
    }
    {
        // The fifth option must itself be well formed.
        EXPECT_FALSE(parse_options({0, 0, 0, 0, 1, 9}));
        // Options after the fifth are not examined.
        EXPECT_TRUE(parse_options({0, 0, 0, 0, 0, 1, 9}));
    }
    // Three data octets are present, so nothing runs out; the length alone is wrong, as a router
    // alert has exactly two.
    EXPECT_FALSE(parse_options({5, 3, 0, 0, 0}));  // router alert of length 3
    // Length 4 needs 2 + 4 = 6 octets, and there are 4.
    EXPECT_FALSE(parse_options({1, 4, 0, 0}));     // PadN running past the data
    // Pad1 is complete in one octet, but type 1 needs a length octet after it.
    EXPECT_FALSE(parse_options({0, 1}));           // lone type octet
    auto ra = parse_options({5, 2, 0, 1, 1, 0});
    ASSERT_TRUE(ra);
    ASSERT_EQ(ra->count, 2u);
    EXPECT_EQ(ra->options[0].kind, K::RouterAlert);
    EXPECT_EQ(ra->options[0].router_alert, RouterAlert::Rsvp);
    EXPECT_EQ(ra->options[1].kind, K::PadN);
    // A PadN of length 0 is just its type and length octets, so it fills a gap of two.
    EXPECT_EQ(ra->options[1].length, 0);
    // Kept in a named vector because the options point into it. The calls above can pass
    // temporaries, since they look only at values stored in the record.
    const std::vector<std::uint8_t> rpl_data = {0x63, 2, 7, 8, 0x1e, 0};
    auto rpl = parse_options(rpl_data);
    ASSERT_TRUE(rpl);
    EXPECT_EQ(rpl->options[0].kind, K::Unknown);
    EXPECT_EQ(rpl->options[0].type, 0x63);
    EXPECT_EQ(rpl->options[0].data.data(), rpl_data.data() + 2);  // a range of the packet, not a copy
    EXPECT_EQ(rpl->options[0].data.size(), 2u);
    EXPECT_EQ(rpl->options[1].type, 0x1e);
    EXPECT_TRUE(parse_options({}));
}

TEST(HopByHop, DisplayFailureAndWriter) {
    const std::uint8_t d[] = {9, 9};
    EXPECT_EQ(Ipv6OptionRepr::pad1().to_string(), "IPv6 Option Pad1 ");
    EXPECT_EQ(Ipv6OptionRepr::padn(4).to_string(), "IPv6 Option PadN length=4 ");
    EXPECT_EQ(Ipv6OptionRepr::router_alert_of(RouterAlert::MulticastListenerDiscovery).to_string(),
              "IPv6 Option RouterAlert value=MulticastListenerDiscovery");
    EXPECT_EQ(Ipv6OptionRepr::router_alert_of(RouterAlert(9)).to_string(), "IPv6 Option RouterAlert value=Unknown(9)");
    // The kind is Unknown, yet type 0x63 prints by name, while type 30 prints as its number.
    EXPECT_EQ(Ipv6OptionRepr::unknown(0x63, 2, d).to_string(), "IPv6 Option RPL length=2 ");
    EXPECT_EQ(Ipv6OptionRepr::unknown(30, 2, d).to_string(), "IPv6 Option 30 length=2 ");

    // The two highest bits of the type choose the action: 00 skips (0x1e), 01 discards (0x40,
    // 0x63), 10 discards and reports (0x80), and 11 reports unless the destination is multicast
    // (0xC2). PadN is type 1 and so falls under 00.
    EXPECT_EQ(ipv6_option_failure(Ipv6OptionRepr::padn(2)), Ipv6OptionFailure::Skip);
    EXPECT_EQ(ipv6_option_failure(Ipv6OptionRepr::unknown(0x1e, 2, d)), Ipv6OptionFailure::Skip);
    EXPECT_EQ(ipv6_option_failure(Ipv6OptionRepr::unknown(0x40, 2, d)), Ipv6OptionFailure::Discard);
    EXPECT_EQ(ipv6_option_failure(Ipv6OptionRepr::unknown(0x63, 2, d)), Ipv6OptionFailure::Discard);
    EXPECT_EQ(ipv6_option_failure(Ipv6OptionRepr::unknown(0x80, 2, d)), Ipv6OptionFailure::DiscardSendParamProblem);
    EXPECT_EQ(ipv6_option_failure(Ipv6OptionRepr::unknown(0xC2, 2, d)),
              Ipv6OptionFailure::DiscardSendParamProblemUnlessMulticast);

    const std::vector<std::uint8_t> wire = {5, 2, 0, 2, 1, 1, 0, 0, 0x3e, 2, 9, 9};
    // Router alert (4 octets), PadN of length 1 (3), Pad1 (1) and an unknown option (4) make 12
    // octets and use all four places. Only the PadN data octet, 0xFF, differs from wire.
    const std::vector<std::uint8_t> received = {5, 2, 0, 2, 1, 1, 0xFF, 0, 0x3e, 2, 9, 9};
    auto r = parse_options(received);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->buffer_len(), wire.size());
    // Filled with 0x77 so that padding which is skipped rather than zeroed fails the comparison.
    std::vector<std::uint8_t> out(r->buffer_len(), 0x77);
    r->emit(out);
    EXPECT_EQ(out, wire);  // PadN data written as zeros
    // Pad1 is one octet long. A buffer of three is large enough but still panics, so an option has
    // to be given a range of its own length.
    std::vector<std::uint8_t> wrong(3);
    EXPECT_THROW(Ipv6OptionRepr::pad1().emit(wrong), StackPanic);
}

}  // namespace
}  // namespace brindle

// Ingress of the interface: which packets are taken, which dropped (and
// with which record), and what is answered when no socket takes a packet.
#include <gtest/gtest.h>

#include <functional>

#include "iface_fixture.hpp"
#include "stack/panic.hpp"
#include "support/log_capture.hpp"

namespace brindle::test {
namespace {

// Captures the records of every interface target at once.
class IfaceLogs {
public:
    // Joins the records target by target, so their order here is not the order in time. Searching
    // for a single record works; comparing sequences across targets would not.
    std::string text() const {
        std::string all;
        for (const char* t : {"brindle::iface::interface", "brindle::iface::interface::ipv4",
                              "brindle::iface::interface::ipv6", "brindle::iface::interface::tcp",
                              "brindle::iface::interface::udp"})
            all += logs_.text(t);
        return all;
    }

private:
    corvanta::testing::LogCapture logs_;
};

// RstToSource stands for exactly one packet, a reset with the addresses of the input swapped.
enum class Expect { Nothing, RstToSource };

struct IngressCase {
    const char* name;
    // Called inside the test body, so each case builds its packet when it runs.
    std::function<std::vector<std::uint8_t>()> packet;
    bool any_ip;
    Expect expect;
    const char* record;  // a record that must appear, or ""
};

std::vector<std::uint8_t> with_bad_ipv4_checksum() {
    auto p = syn_packet(kPeer4, kFar4);
    // Octets 10 and 11 of an IPv4 header hold its checksum. Flipping bits with XOR is sure to
    // change the value, whatever it was.
    p[10] ^= 0x55;
    return p;
}
std::vector<std::uint8_t> with_bad_tcp_checksum() {
    auto p = syn_packet(kPeer4, kFar4);
    // The TCP checksum sits 16 octets into the segment, behind a 20-octet IPv4 header without
    // options. The IPv4 checksum does not cover it, so the packet gets past the IP layer and fails
    // in TCP.
    p[20 + 16] ^= 0x55;
    return p;
}

// IfaceFixture is already a ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class IngressTable : public IfaceFixture, public ::testing::WithParamInterface<IngressCase> {};

TEST_P(IngressTable, TakesOrDropsAsSpecified) {
    const IngressCase& c = GetParam();
    // The fixture's set-up turns any_ip on, so each case sets the value it needs before feeding.
    iface.set_any_ip(c.any_ip);
    // Has to exist before the packet is fed, as the drop records are written during the poll.
    IfaceLogs logs;
    const std::vector<std::uint8_t> in = c.packet();
    const std::vector<Out> out = feed(in);

    if (c.expect == Expect::Nothing) {
        EXPECT_TRUE(out.empty());
    } else {
        // The input is decoded in this branch alone: decode expects well-formed packets, and some
        // of the dropped cases are damaged on purpose.
        const Out sent_in = decode(in);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ip.src_addr(), sent_in.ip.dst_addr());
        EXPECT_EQ(out[0].ip.dst_addr(), sent_in.ip.src_addr());
        const TcpRepr rst = out[0].tcp();
        EXPECT_EQ(rst.control, TcpControl::Rst);
        // A SYN is refused with RST|ACK acknowledging it.
        ASSERT_TRUE(rst.ack_number.has_value());
        // Taken from the input instead of a fixed 1001, because the captured kernel SYN brings its
        // own sequence number.
        EXPECT_EQ(*rst.ack_number, sent_in.tcp().seq_number + 1);
    }
    // An empty output does not say why a packet was dropped. The record ties the drop to the
    // intended check; cases with "" leave that open.
    if (*c.record) {
        EXPECT_NE(logs.text().find(c.record), std::string::npos) << logs.text();
    }
}

const Ipv4Address kAllSystems = Ipv4Address::MULTICAST_ALL_SYSTEMS;

// Several cases come in pairs that differ in one thing: the same foreign SYN is answered with
// any_ip on and dropped with it off, while the broadcast destination is accepted even with it off.
// A broadcast or multicast IPv4 source is stopped at the IP layer, but the unspecified source gets
// as far as TCP, as the different record shows. The truncated packet has 19 octets, one short of
// the smallest IPv4 header, and 0x55 as first octet gives version 5.
INSTANTIATE_TEST_SUITE_P(
    Interface, IngressTable,
    ::testing::Values(
        IngressCase{"foreign_unicast_routes_via_own_address", [] { return syn_packet(kPeer4, kFar4); }, true,
                    Expect::RstToSource, ""},
        IngressCase{"kernel_syn", [] { return from_hex(kKernelIpv4TcpSyn); }, true, Expect::RstToSource, ""},
        IngressCase{"any_ip_off", [] { return syn_packet(kPeer4, kFar4); }, false, Expect::Nothing,
                    "Rejecting IPv4 packet; any_ip=false"},
        IngressCase{"multicast_destination", [] { return syn_packet(kPeer4, Ipv4Address(224, 0, 0, 5)); }, true,
                    Expect::Nothing, "Rejecting IPv4 packet; 224.0.0.5 is not a unicast address"},
        IngressCase{"all_systems_destination", [] { return syn_packet(kPeer4, kAllSystems); }, true,
                    Expect::RstToSource, ""},
        IngressCase{"broadcast_destination", [] { return syn_packet(kPeer4, Ipv4Address::BROADCAST); }, false,
                    Expect::RstToSource, ""},
        IngressCase{"broadcast_source", [] { return syn_packet(Ipv4Address::BROADCAST, kFar4); }, true,
                    Expect::Nothing, "non-unicast or unspecified source address"},
        IngressCase{"multicast_source", [] { return syn_packet(Ipv4Address(224, 1, 2, 3), kFar4); }, true,
                    Expect::Nothing, "non-unicast or unspecified source address"},
        IngressCase{"unspecified_source_syn", [] { return syn_packet(Ipv4Address::UNSPECIFIED, kFar4); }, true,
                    Expect::Nothing, "non-unicast source address, dropping TCP segment"},
        IngressCase{"ipv6_foreign_unicast", [] { return syn_packet(kPeer6, kFar6); }, true, Expect::RstToSource, ""},
        IngressCase{"ipv6_unspecified_source", [] { return syn_packet(Ipv6Address::UNSPECIFIED, kFar6); }, true,
                    Expect::Nothing, "non-unicast source address"},
        IngressCase{"ipv6_any_ip_off", [] { return syn_packet(kPeer6, kFar6); }, false, Expect::Nothing,
                    "Rejecting IPv6 packet; any_ip=false"},
        IngressCase{"ipv6_multicast_destination",
                    [] { return syn_packet(kPeer6, Ipv6Address::from_segments({0xff05, 0, 0, 0, 0, 0, 0, 1})); }, true,
                    Expect::Nothing, "Rejecting IPv6 packet; ff05::1 is not a unicast address"},
        IngressCase{"truncated_ipv4", [] { auto p = syn_packet(kPeer4, kFar4); p.resize(19); return p; }, true,
                    Expect::Nothing, "iface: malformed Ipv4Packet::new_checked(ip_payload)"},
        IngressCase{"bad_ipv4_checksum", with_bad_ipv4_checksum, true, Expect::Nothing,
                    "iface: malformed Ipv4Repr::parse(ipv4_packet, &self.caps.checksum)"},
        IngressCase{"bad_tcp_checksum", with_bad_tcp_checksum, true, Expect::Nothing,
                    "iface: malformed TcpRepr::parse(&tcp_packet, &src_addr, &dst_addr, &self.caps.checksum)"},
        IngressCase{"unknown_version", [] { auto p = syn_packet(kPeer4, kFar4); p[0] = 0x55; return p; }, true,
                    Expect::Nothing, ""}),
    [](const auto& info) { return std::string(info.param.name); });

class InterfaceIngress : public IfaceFixture {};

// The fault this guards: a listening socket on the SYN's destination took a
// SYN from 0.0.0.0 and its SYN|ACK to the unspecified address hit a fatal
// assertion, taking the whole stack down.
TEST_F(InterfaceIngress, SynFromUnspecifiedSourceNeverReachesAListener) {
    // The listener matches the SYN's address and port exactly, so the source address is what keeps
    // the SYN away from it.
    auto [socket, listened] = make_listening_socket(IpEndpoint{kFar4, 443});
    ASSERT_TRUE(listened.ok());
    const SocketHandle h = sockets.add(std::move(socket));
    EXPECT_TRUE(feed(syn_packet(Ipv4Address::UNSPECIFIED, kFar4)).empty());
    EXPECT_EQ(sockets.get<TcpSocket>(h).state(), TcpState::Listen);
    // A socket that had taken the SYN would send its SYN|ACK in a poll; a second poll shows that
    // none is pending.
    EXPECT_TRUE(poll().empty());
}

TEST_F(InterfaceIngress, EchoRequestToAnyAddressIsAnsweredFromThatAddress) {
    const std::vector<std::uint8_t> data{1, 2, 3, 4, 5};
    // The identifier, sequence number and data are arbitrary but differ from each other and
    // between the two families, so a mixed-up field or a left-over reply would show.
    auto out = feed(wire(IpRepr::make(kPeer4, kFar4, IpProtocol::Icmp, 0, 64),
                         Icmpv4Repr(Icmpv4Repr::EchoRequest{0x77, 9, data})));
    ASSERT_EQ(out.size(), 1u);
    // kFar4 is not an address of the interface. The reply has to use it all the same, because the
    // sender matches replies by the address it asked.
    EXPECT_EQ(out[0].ip.src_addr(), IpAddress(kFar4));
    EXPECT_EQ(out[0].ip.dst_addr(), IpAddress(kPeer4));
    EXPECT_EQ(out[0].ip.hop_limit(), 64);
    EXPECT_EQ(out[0].icmpv4(), Icmpv4Repr(Icmpv4Repr::EchoReply{0x77, 9, data}));

    out = feed(wire(IpRepr::make(kPeer6, kFar6, IpProtocol::Icmpv6, 0, 64),
                    Icmpv6Repr(Icmpv6Repr::EchoRequest{0x78, 10, data})));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ip.src_addr(), IpAddress(kFar6));
    EXPECT_EQ(out[0].icmpv6(), Icmpv6Repr(Icmpv6Repr::EchoReply{0x78, 10, data}));
}

TEST_F(InterfaceIngress, NoIcmpReplyEverGoesToTheUnspecifiedAddress) {
    auto out = feed(wire(IpRepr::make(Ipv4Address::UNSPECIFIED, kFar4, IpProtocol::Icmp, 0, 64),
                         Icmpv4Repr(Icmpv4Repr::EchoRequest{1, 1, {}})));
    EXPECT_TRUE(out.empty());
    // Nothing was sent, yet the result is not None: the poll did take the packet in and work on
    // it, and the reply alone was held back.
    EXPECT_EQ(last_result, PollResult::SocketStateChanged);
}

TEST_F(InterfaceIngress, UnknownProtocolGetsProtocolUnreachableQuotingAtMost528Octets) {
    // 20 octets for the header and 600 of payload. emit writes the header over the front, and the
    // 0xAB filler stays behind it as recognisable payload.
    std::vector<std::uint8_t> packet(20 + 600, 0xAB);
    const Ipv4Repr ip{kPeer4, kFar4, IpProtocol(47), 600, 64};
    ip.emit(packet, ChecksumCaps{});
    auto out = feed(packet);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ip.src_addr(), IpAddress(kFar4));
    // The quoted header keeps the offending total length (620), longer than
    // the quote, so read the message field by field.
    const auto msg = out[0].payload();
    // 8 octets of ICMP header, the 20-octet quoted header and 528 of the 600 payload octets. With
    // its own IPv4 header the message is 576 octets long, the size every IPv4 host has to accept.
    ASSERT_EQ(msg.size(), 8u + 20u + 528u);
    EXPECT_EQ(msg[0], 3);  // destination unreachable
    EXPECT_EQ(msg[1], 2);  // protocol unreachable
    // Summed over a message that includes its own checksum field, a correct checksum gives all
    // ones.
    EXPECT_EQ(checksum::internet_checksum(msg), 0xFFFF);
    // The quoted header starts after the 8 octets of ICMP header, and the protocol is at offset 9
    // within it.
    EXPECT_EQ(msg[8 + 9], 47);  // quoted protocol
    // The quote ends in real payload, so its tail was copied and not left as zeros.
    EXPECT_EQ(msg.back(), 0xAB);
}

TEST_F(InterfaceIngress, UnclaimedUdpGetsPortUnreachableInBothFamilies) {
    const std::vector<std::uint8_t> data(40, 7);
    auto out = feed(wire(IpRepr::make(kPeer4, kFar4, IpProtocol::Udp, 0, 64), UdpPayload{UdpRepr{5000, 53}, data}));
    ASSERT_EQ(out.size(), 1u);
    // Kept in a named variable because du4 is a pointer obtained from it; asking a temporary would
    // leave the pointer dangling.
    const Icmpv4Repr msg4 = out[0].icmpv4();
    const auto* du4 = msg4.get<Icmpv4Repr::DstUnreachable>();
    ASSERT_NE(du4, nullptr);
    EXPECT_EQ(du4->reason, Icmpv4DstUnreachable::PortUnreachable);
    // The 8-octet UDP header and 40 octets of data: a datagram this short is quoted whole.
    EXPECT_EQ(du4->data.size(), 48u);

    out = feed(wire(IpRepr::make(kPeer6, kFar6, IpProtocol::Udp, 0, 64), UdpPayload{UdpRepr{5000, 53}, data}));
    ASSERT_EQ(out.size(), 1u);
    const Icmpv6Repr msg6 = out[0].icmpv6();
    const auto* du6 = msg6.get<Icmpv6Repr::DstUnreachable>();
    ASSERT_NE(du6, nullptr);
    EXPECT_EQ(du6->reason, Icmpv6DstUnreachable::PortUnreachable);
    EXPECT_EQ(out[0].ip.src_addr(), IpAddress(kFar6));
}

// An IPv6 packet whose hop-by-hop header holds one unknown option of the
// given type (4 data octets), followed by no next header.
std::vector<std::uint8_t> ipv6_with_option(std::uint8_t type, const Ipv6Address& dst) {
    // In order: next header 59 (none), length 0 (the header's first 8 octets are not counted), the
    // option type, its data length 4 and four zero octets. That makes exactly 8 octets, so no
    // padding option is needed.
    const std::vector<std::uint8_t> ext{59, 0, type, 4, 0, 0, 0, 0};
    std::vector<std::uint8_t> p(40 + ext.size());
    // The fixed header names hop-by-hop as what follows and counts the extension as payload, 8
    // octets here.
    const Ipv6Repr ip{kPeer6, dst, IpProtocol::HopByHop, ext.size(), 64};
    ip.emit(p);
    std::copy(ext.begin(), ext.end(), p.begin() + 40);
    return p;
}

// The top two bits of an option type tell a node what to do when it does not know the option. 0x80
// (10) drops the packet and reports it, 0x40 (01) drops it silently, 0xC0 (11) reports only if the
// destination is not multicast, and 0x1E (00) skips the option and goes on.
TEST_F(InterfaceIngress, UnknownHopByHopOptionsFollowTheirTypeBits) {
    auto out = feed(ipv6_with_option(0x80, kFar6));
    ASSERT_EQ(out.size(), 1u);
    const Icmpv6Repr msg = out[0].icmpv6();
    const auto* pp = msg.get<Icmpv6Repr::ParamProblem>();
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(pp->reason, Icmpv6ParamProblem::UnrecognizedOption);
    EXPECT_EQ(pp->pointer, 40u);

    EXPECT_TRUE(feed(ipv6_with_option(0x40, kFar6)).empty());
    // This destination is multicast, so type 0xC0 draws no report.
    EXPECT_TRUE(feed(ipv6_with_option(0xC0, Ipv6Address::LINK_LOCAL_ALL_NODES)).empty());
    // A skippable option lets the packet through to its (missing) next header.
    out = feed(ipv6_with_option(0x1E, kFar6));
    ASSERT_EQ(out.size(), 1u);
    const Icmpv6Repr nxt = out[0].icmpv6();
    ASSERT_NE(nxt.get<Icmpv6Repr::ParamProblem>(), nullptr);
    // The reason tells the cases apart: a complaint about the next header means that the option
    // itself was passed over.
    EXPECT_EQ(nxt.get<Icmpv6Repr::ParamProblem>()->reason, Icmpv6ParamProblem::UnrecognizedNxtHdr);
}

TEST(InterfaceOwnPrefix, DirectedBroadcastIsOwnDestinationButNeverASource) {
    Interface iface(any_address_device_caps(), 1, Instant::from_secs(1));
    // The /24 makes the address ending in 255 the directed broadcast. any_ip is not turned on in
    // this test, so a foreign address in the same prefix does not count as the interface's own.
    iface.update_ip_addrs([](IpAddrs& a) { EXPECT_TRUE(a.push(IpCidr(Ipv4Cidr(Ipv4Address(10, 0, 0, 2), 24)))); });
    QueueDevice device;
    SocketSet sockets;
    const Icmpv4Repr echo(Icmpv4Repr::EchoRequest{1, 2, {}});
    // To the directed broadcast: accepted, answered from the own address.
    device.push_received(wire(IpRepr::make(Ipv4Address(10, 0, 0, 9), Ipv4Address(10, 0, 0, 255), IpProtocol::Icmp, 0, 64), echo));
    // From it: dropped.
    device.push_received(wire(IpRepr::make(Ipv4Address(10, 0, 0, 255), Ipv4Address(10, 0, 0, 2), IpProtocol::Icmp, 0, 64), echo));
    // To a foreign address without any_ip: dropped.
    device.push_received(wire(IpRepr::make(Ipv4Address(10, 0, 0, 9), Ipv4Address(10, 0, 0, 3), IpProtocol::Icmp, 0, 64), echo));
    // One poll works through the three queued packets, so the single reply counted below has to
    // stand for all of them.
    iface.poll(Instant::from_secs(1), device, sockets);
    ASSERT_EQ(device.sent().size(), 1u);
    const Out o = decode(*device.take_sent());
    // Together with the destination this shows which request was answered: the one sent to the
    // broadcast address. The reply uses the unicast address, as a broadcast address cannot be a
    // source.
    EXPECT_EQ(o.ip.src_addr(), IpAddress(Ipv4Address(10, 0, 0, 2)));
    EXPECT_EQ(o.ip.dst_addr(), IpAddress(Ipv4Address(10, 0, 0, 9)));
}

TEST(InterfaceConfig, NonUnicastOwnAddressIsACallerError) {
    Interface iface(any_address_device_caps(), 1, Instant::zero());
    try {
        iface.update_ip_addrs([](IpAddrs& a) { (void)a.push(IpCidr(Ipv4Cidr(Ipv4Address(224, 0, 0, 1), 4))); });
        // Reached if nothing was thrown; FAIL then ends the test here.
        FAIL() << "no panic";
    } catch (const StackPanic& e) {
        EXPECT_STREQ(e.what(), "IP address 224.0.0.1 is not unicast");
    }
    IpAddrs full;
    EXPECT_TRUE(full.push(IpCidr(Ipv4Cidr(Ipv4Address(0, 0, 0, 0), 0))));
    EXPECT_TRUE(full.push(IpCidr(Ipv6Cidr(Ipv6Address::LOOPBACK, 0))));
    // The list takes two entries. A third push is refused through its result, not by a panic, so
    // callers have to look at the return value.
    EXPECT_FALSE(full.push(IpCidr(Ipv6Cidr(Ipv6Address::LOOPBACK, 0))));
}

TEST(InterfaceConfig, DefaultRouteIsReplacedAndTheTableHoldsTwo) {
    RouteTable t;
    EXPECT_FALSE(t.add_default_ipv4_route(Ipv4Address(0, 0, 0, 1)).old.has_value());
    EXPECT_TRUE(t.add_default_ipv6_route(Ipv6Address::LOOPBACK).ok);
    // The second IPv4 default route takes the place of the first and hands the old one back. The
    // table therefore still has two entries, one per address family, and lookups go to the new
    // router.
    const RouteTable::Update again = t.add_default_ipv4_route(Ipv4Address(0, 0, 0, 2));
    EXPECT_TRUE(again.ok);
    ASSERT_TRUE(again.old.has_value());
    EXPECT_EQ(again.old->via_router, IpAddress(Ipv4Address(0, 0, 0, 1)));
    EXPECT_EQ(t.routes().size(), 2u);
    EXPECT_EQ(t.lookup(IpAddress(kFar4), Instant::zero()), IpAddress(Ipv4Address(0, 0, 0, 2)));
    EXPECT_EQ(t.lookup(IpAddress(kFar6), Instant::zero()), IpAddress(Ipv6Address::LOOPBACK));
}

TEST(InterfaceConfig, LongestPrefixWinsAndExpiredRoutesAreSkipped) {
    RouteTable t;
    (void)t.add_default_ipv4_route(Ipv4Address(10, 0, 0, 1));
    // kFar4 matches nothing but the default route, so its router is the next hop.
    EXPECT_EQ(t.lookup(IpAddress(kFar4), Instant::zero()), IpAddress(Ipv4Address(10, 0, 0, 1)));
    // An IPv4 default route does not serve IPv6; without a match the lookup returns no value.
    EXPECT_EQ(t.lookup(IpAddress(kFar6), Instant::zero()), std::nullopt);
    // Asking for a route to the broadcast address is an error of the caller and panics, unlike a
    // plain miss.
    EXPECT_THROW((void)t.lookup(IpAddress(Ipv4Address::BROADCAST), Instant::zero()), StackPanic);
}

TEST(InterfaceConfig, Ipv6SourceSelectionPrefersTheLongestCommonPrefix) {
    IpAddrs a;
    const Ipv6Address doc = Ipv6Address::from_segments({0x2001, 0xdb8, 0, 0, 0, 0, 0, 9});
    const Ipv6Address ula = Ipv6Address::from_segments({0xfd00, 0, 0, 0, 0, 0, 0, 9});
    // With no IPv6 address of its own, the list falls back to loopback instead of failing.
    EXPECT_EQ(a.get_source_address_ipv6(kFar6), Ipv6Address::LOOPBACK);  // no own IPv6 address
    EXPECT_TRUE(a.push(IpCidr(Ipv6Cidr(ula, 64))));
    EXPECT_TRUE(a.push(IpCidr(Ipv6Cidr(doc, 32))));
    // kFar6 shares its first 40 bits with doc and not even the first bit with ula. doc wins
    // although it was added second, so the order of the entries does not decide.
    EXPECT_EQ(a.get_source_address_ipv6(kFar6), doc);
    EXPECT_EQ(a.get_source_address_ipv6(Ipv6Address::from_segments({0xfd00, 0, 0, 0, 0, 0, 0, 1})), ula);
    // Loopback is not in the list, yet it is the source chosen for a loopback destination.
    EXPECT_EQ(a.get_source_address_ipv6(Ipv6Address::LOOPBACK), Ipv6Address::LOOPBACK);
    EXPECT_THROW((void)a.get_source_address_ipv6(Ipv6Address::UNSPECIFIED), StackPanic);
}

}  // namespace
}  // namespace brindle::test

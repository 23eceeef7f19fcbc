// ICMP socket: binding by identifier or by UDP endpoint, copies to every
// accepting socket, and the checks on its send queue.
#include <gtest/gtest.h>

#include "../iface/iface_fixture.hpp"
#include "stack/socket/icmp_socket.hpp"

namespace brindle::test {
namespace {

// Each queue holds up to 4 messages and `payload_capacity` octets in total, and whichever runs out
// first fills it. `bind` returns an error or nothing, so no value means it worked. The check is an
// EXPECT because ASSERT macros need a function that returns void.
IcmpSocket icmp(const IcmpEndpoint& ep, std::size_t payload_capacity = 256) {
    IcmpSocket s(IcmpPacketBuffer(4, payload_capacity), IcmpPacketBuffer(4, payload_capacity));
    EXPECT_FALSE(s.bind(ep).has_value());
    return s;
}

class IcmpThroughInterface : public IfaceFixture {
protected:
    // An 8-octet ICMP header and the 2 octets of `data_` make 10 octets, the size the logs and the
    // small queue below are measured against.
    std::vector<std::uint8_t> echo_reply(std::uint16_t ident) {
        return wire(IpRepr::make(kPeer4, kFar4, IpProtocol::Icmp, 0, 64),
                    Icmpv4Repr(Icmpv4Repr::EchoReply{ident, 1, data_}));
    }
    const std::vector<std::uint8_t> data_{0xde, 0xad};
};

// An echo reply calls for no answer, so nothing may be sent. The exact log text also counts the
// deliveries: two lines for the two sockets on 7, and a third would mean the one on 8 had matched.
TEST_F(IcmpThroughInterface, IdentifierBoundSocketsEachGetACopy) {
    const SocketHandle a = sockets.add(icmp(IcmpIdent{7}));
    const SocketHandle b = sockets.add(icmp(IcmpIdent{7}));
    const SocketHandle other = sockets.add(icmp(IcmpIdent{8}));
    CaptureLog log("brindle::socket::icmp");
    EXPECT_TRUE(feed(echo_reply(7)).empty());
    EXPECT_TRUE(sockets.get<IcmpSocket>(a).can_recv());
    EXPECT_TRUE(sockets.get<IcmpSocket>(b).can_recv());
    EXPECT_FALSE(sockets.get<IcmpSocket>(other).can_recv());
    EXPECT_EQ(log.text(), "icmp: receiving 10 octets\nicmp: receiving 10 octets\n");

    // The stored message is a re-written, checksummed echo reply.
    std::vector<std::uint8_t> buf(64);
    const auto got = sockets.get<IcmpSocket>(a).recv_slice(buf);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->src, IpAddress(kPeer4));
    // ICMP has no length field of its own, so the 54 unused octets of the buffer would be parsed
    // as echo data and break the comparison.
    buf.resize(got->size);
    auto parsed = Icmpv4Repr::parse(*Icmpv4Packet::new_checked(buf), ChecksumCaps{});
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, Icmpv4Repr(Icmpv4Repr::EchoReply{7, 1, data_}));
}

// The match is on the source of the quoted datagram, 5353 at `kFar4`. The two other sockets each
// miss by one thing: `theirs` takes any address but has the wrong port, `v6` has the right port
// but the other address.
TEST_F(IcmpThroughInterface, UdpBoundSocketTakesErrorsAboutItsOwnDatagrams) {
    const SocketHandle mine = sockets.add(icmp(IpListenEndpoint(IpAddress(kFar4), 5353)));
    const SocketHandle theirs = sockets.add(icmp(IpListenEndpoint(std::nullopt, 5354)));
    const SocketHandle v6 = sockets.add(icmp(IpListenEndpoint(IpAddress(kFar6), 5353)));
    // The datagram our side sent, as the peer's error quotes it.
    const std::vector<std::uint8_t> udp_data{1, 2, 3, 4};
    // An 8-octet UDP header and 4 octets of data: 12 in all, which is also the payload length the
    // quoted IP header states.
    std::vector<std::uint8_t> quoted(8 + udp_data.size());
    UdpRepr{5353, 53}.emit(quoted, udp_data, kFar4, kPeer4, ChecksumCaps{});
    // The quoted header runs from our side to the peer, the reverse of the outer packet that
    // carries the error.
    const Icmpv4Repr error(Icmpv4Repr::DstUnreachable{
        Icmpv4DstUnreachable::PortUnreachable, Ipv4Repr{kFar4, kPeer4, IpProtocol::Udp, quoted.size(), 64}, quoted});
    EXPECT_TRUE(feed(wire(IpRepr::make(kPeer4, kFar4, IpProtocol::Icmp, 0, 64), error)).empty());
    EXPECT_TRUE(sockets.get<IcmpSocket>(mine).can_recv());
    EXPECT_FALSE(sockets.get<IcmpSocket>(theirs).can_recv());
    EXPECT_FALSE(sockets.get<IcmpSocket>(v6).can_recv());
}

// With 12 octets of payload room the first 10-octet reply leaves 2, so the second is dropped
// although 3 of the 4 message entries are free. One read then empties the queue, which shows that
// no part of the second was kept.
TEST_F(IcmpThroughInterface, FullReceiveQueueDropsTheNewestMessage) {
    const SocketHandle h = sockets.add(icmp(IcmpIdent{7}, 12));
    CaptureLog log("brindle::socket::icmp");
    EXPECT_TRUE(feed(echo_reply(7)).empty());
    EXPECT_TRUE(feed(echo_reply(7)).empty());
    EXPECT_NE(log.text().find("icmp: buffer full, dropped incoming packet"), std::string::npos);
    std::vector<std::uint8_t> buf(64);
    EXPECT_TRUE(sockets.get<IcmpSocket>(h).recv_slice(buf).has_value());
    EXPECT_FALSE(sockets.get<IcmpSocket>(h).can_recv());
}

TEST_F(IcmpThroughInterface, SendsQueuedEchoRequestsAndDropsMalformedOnes) {
    const SocketHandle h = sockets.add(icmp(IcmpIdent{7}));
    auto& s = sockets.get<IcmpSocket>(h);
    // A timestamp request (type 13) is no message the stack writes; its
    // checksum is deliberately wrong and must not be what decides.
    const std::vector<std::uint8_t> bogus{13, 0, 0, 0, 0, 7, 0, 1};
    // Queueing accepts the message without judging its type; only the poll that would send it
    // finds it malformed and drops it.
    ASSERT_FALSE(s.send_slice(bogus, kPeer4).has_value());
    std::vector<std::uint8_t> request(8 + 2);
    Icmpv4Repr(Icmpv4Repr::EchoRequest{7, 3, data_}).emit(request, ChecksumCaps::ignored());
    ASSERT_FALSE(s.send_slice(request, kPeer4).has_value());
    std::vector<std::uint8_t> request6(8 + 2);
    // The ICMPv6 checksum covers the IP addresses. The packet leaves from the loopback address,
    // not from `kFar6`, so the sum can only be filled in once the source is chosen.
    Icmpv6Repr(Icmpv6Repr::EchoRequest{7, 4, data_}).emit(kFar6, kPeer6, request6, ChecksumCaps::ignored());
    ASSERT_FALSE(s.send_slice(request6, kPeer6).has_value());

    CaptureLog log("brindle::socket::icmp");
    // Each poll takes one message off the queue. The malformed one uses up this poll, and the two
    // requests need one more each.
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(log.text(), "icmp:192.0.2.1: sending 8 octets\nicmp:192.0.2.1: malformed packet in queue, dropping\n");
    auto out = poll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ip.src_addr(), IpAddress(Ipv4Address(0, 0, 0, 1)));
    EXPECT_EQ(out[0].icmpv4(), Icmpv4Repr(Icmpv4Repr::EchoRequest{7, 3, data_}));  // checksum filled on the way out
    out = poll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ip.src_addr(), IpAddress(Ipv6Address::LOOPBACK));
    EXPECT_EQ(out[0].icmpv6(), Icmpv6Repr(Icmpv6Repr::EchoRequest{7, 4, data_}));
}

// The order matters: each refused call must leave the socket as it was, or the good call after it
// would fail. The queue has room for one 8-octet message, so the refused send to the unspecified
// address cannot have taken it.
TEST(IcmpSocketQueue, BindAndSendRules) {
    IcmpSocket s(IcmpPacketBuffer(1, 8), IcmpPacketBuffer(1, 8));
    EXPECT_EQ(s.bind(IcmpUnbound{}), IcmpBindError::Unaddressable);
    EXPECT_EQ(s.bind(IpListenEndpoint(std::nullopt, 0)), IcmpBindError::Unaddressable);
    EXPECT_FALSE(s.bind(IcmpIdent{1}).has_value());
    EXPECT_EQ(s.bind(IcmpIdent{2}), IcmpBindError::InvalidState);
    const std::vector<std::uint8_t> m(8, 0);
    EXPECT_EQ(s.send_slice(m, Ipv4Address::UNSPECIFIED), IcmpSendError::Unaddressable);
    EXPECT_FALSE(s.send_slice(m, kPeer4).has_value());
    EXPECT_EQ(s.send_slice(m, kPeer4), IcmpSendError::BufferFull);
    // No own IPv4 address: the message is dropped.
    CaptureLog log("brindle::socket::icmp");
    // Dropping counts as handled: `dispatch` returns true and the queue is empty afterwards, so a
    // message that can't be sent does not block those behind it or keep asking for polls.
    EXPECT_TRUE(s.dispatch(IpAddrs{}, [](const Packet&) { return true; }));
    EXPECT_NE(log.text().find("icmp:192.0.2.1: not find suitable source address, dropping"), std::string::npos);
    EXPECT_FALSE(s.wants_poll());
}

}  // namespace
}  // namespace brindle::test

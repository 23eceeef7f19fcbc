// UDP socket: which datagrams it takes, its queues, and its send path
// through the interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../iface/iface_fixture.hpp"
#include "stack/socket/udp_socket.hpp"

namespace brindle::test {
namespace {

const Ipv4Address kOwn{10, 0, 0, 2};

IpAddrs own_slash24() {
    IpAddrs a;
    EXPECT_TRUE(a.push(IpCidr(Ipv4Cidr(kOwn, 24))));
    return a;
}

// Both queues get the same limits: four datagrams and payload_capacity octets. A nullopt address
// binds the port on every address. bind returns an optional error, so no value means success.
UdpSocket udp(std::optional<IpAddress> addr, std::uint16_t port, std::size_t payload_capacity = 64) {
    UdpSocket s(UdpPacketBuffer(4, payload_capacity), UdpPacketBuffer(4, payload_capacity));
    EXPECT_FALSE(s.bind(IpListenEndpoint(addr, port)).has_value());
    return s;
}

struct AcceptCase {
    Ipv4Address dst;
    std::uint16_t port;
    bool bound_to_address;
    bool accepted;
};

class UdpAcceptance : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(UdpAcceptance, FollowsPortAddressBroadcastAndMulticast) {
    const AcceptCase& c = GetParam();
    const UdpSocket s = udp(c.bound_to_address ? std::optional<IpAddress>(kOwn) : std::nullopt, 53);
    const IpRepr ip = IpRepr::make(kPeer4, c.dst, IpProtocol::Udp, 8, 64);
    EXPECT_EQ(s.accepts(own_slash24(), ip, UdpRepr{4000, c.port}), c.accepted) << c.dst.to_string() << ":" << c.port;
}

INSTANTIATE_TEST_SUITE_P(UdpSocket, UdpAcceptance,
                         ::testing::Values(AcceptCase{kOwn, 53, true, true},
                                           AcceptCase{Ipv4Address(10, 0, 0, 255), 53, true, true},
                                           AcceptCase{Ipv4Address::BROADCAST, 53, true, true},
                                           AcceptCase{Ipv4Address(224, 0, 0, 251), 53, true, true},
                                           AcceptCase{Ipv4Address(10, 0, 0, 3), 53, true, false},
                                           AcceptCase{kOwn, 54, true, false},
                                           AcceptCase{Ipv4Address(10, 0, 0, 3), 53, false, true},
                                           AcceptCase{Ipv4Address(198, 51, 100, 1), 53, false, true}),
                         [](const auto& info) {
                             // "to_10_0_0_3_port_53_bound": stable across builds (--rerun-failed).
                             std::string dst = info.param.dst.to_string();
                             std::replace(dst.begin(), dst.end(), '.', '_');
                             return "to_" + dst + "_port_" + std::to_string(info.param.port) +
                                    (info.param.bound_to_address ? "_bound" : "_unbound");
                         });

class UdpThroughInterface : public IfaceFixture {
protected:
    // The octets go into payloads_ before the packet is built, so they live as long as the
    // fixture. A deque keeps references to its elements valid when more are appended.
    std::vector<std::uint8_t> datagram(std::uint16_t dst_port, const std::vector<std::uint8_t>& data) {
        payloads_.push_back(data);
        return wire(IpRepr::make(kPeer4, kFar4, IpProtocol::Udp, 0, 64), UdpPayload{UdpRepr{4000, dst_port}, payloads_.back()});
    }
    std::deque<std::vector<std::uint8_t>> payloads_;
};

TEST_F(UdpThroughInterface, OnlyTheFirstMatchingSocketReceives) {
    const SocketHandle first = sockets.add(udp(std::nullopt, 53));
    // Same port and no address, so both sockets would accept the datagram; the one added first
    // wins and the second must not get a copy.
    const SocketHandle second = sockets.add(udp(std::nullopt, 53));
    CaptureLog log("brindle::socket::udp");
    EXPECT_TRUE(feed(datagram(53, {1, 2, 3})).empty());
    EXPECT_FALSE(sockets.get<UdpSocket>(second).can_recv());
    std::vector<std::uint8_t> buf(16);
    const auto got = sockets.get<UdpSocket>(first).recv_slice(buf);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size, 3u);
    EXPECT_EQ(got->meta.endpoint, (IpEndpoint{kPeer4, 4000}));
    EXPECT_EQ(got->meta.local_address, std::optional<IpAddress>(kFar4));
    EXPECT_EQ(log.text(), "udp:*:53:192.0.2.1:4000: receiving 3 octets\n");
}

TEST_F(UdpThroughInterface, DatagramLargerThanTheQueueIsDroppedEvenWhenEmpty) {
    const SocketHandle h = sockets.add(udp(std::nullopt, 53, 16));
    CaptureLog log("brindle::socket::udp");
    // 17 octets can't fit a queue of 16, however empty it is. Only the log shows the loss: feed
    // returns nothing, just as for a delivered datagram.
    EXPECT_TRUE(feed(datagram(53, std::vector<std::uint8_t>(17, 1))).empty());
    EXPECT_FALSE(sockets.get<UdpSocket>(h).can_recv());
    EXPECT_NE(log.text().find("udp:*:53:192.0.2.1:4000: buffer full, dropped incoming packet"), std::string::npos);
}

TEST_F(UdpThroughInterface, SendsFromTheBestSourceOneDatagramPerPoll) {
    const SocketHandle h = sockets.add(udp(std::nullopt, 53));
    auto& s = sockets.get<UdpSocket>(h);
    const std::vector<std::uint8_t> a{1}, b{2, 2};
    ASSERT_FALSE(s.send_slice(a, UdpMetadata{IpEndpoint{kPeer4, 4000}, IpAddress(kFar4)}).has_value());
    ASSERT_FALSE(s.send_slice(b, IpEndpoint{kPeer6, 4001}).has_value());
    auto out = poll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ip.src_addr(), IpAddress(kFar4));  // the datagram's own source
    EXPECT_EQ(out[0].ip.hop_limit(), 64);
    // The second datagram was queued before this call yet leaves with 5, so the hop limit is read
    // when a datagram is sent and applies to those already waiting.
    s.set_hop_limit(5);
    out = poll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ip.src_addr(), IpAddress(Ipv6Address::LOOPBACK));  // the interface's choice
    EXPECT_EQ(out[0].ip.hop_limit(), 5);
    const auto udp_bytes = out[0].payload();
    EXPECT_EQ(wire_bytes::read_u16(udp_bytes, 0), 53);
    EXPECT_EQ(wire_bytes::read_u16(udp_bytes, 2), 4001);
}

TEST(UdpSocketQueue, SendRulesAndRefusedDatagramIsOfferedAgainUnchanged) {
    UdpSocket unbound(UdpPacketBuffer(1, 8), UdpPacketBuffer(1, 8));
    const std::vector<std::uint8_t> d{1, 2};
    EXPECT_EQ(unbound.send_slice(d, IpEndpoint{kPeer4, 1}), UdpSendError::Unaddressable);
    EXPECT_EQ(unbound.bind(IpListenEndpoint(std::nullopt, 0)), UdpBindError::Unaddressable);

    UdpSocket s = udp(IpAddress(kOwn), 53, 8);
    EXPECT_EQ(s.bind(IpListenEndpoint(std::nullopt, 54)), UdpBindError::InvalidState);
    EXPECT_EQ(s.send_slice(d, IpEndpoint{kPeer4, 0}), UdpSendError::Unaddressable);
    EXPECT_EQ(s.send_slice(d, IpEndpoint{kPeer6, 1}), UdpSendError::Unaddressable);  // bound IPv4, remote IPv6
    // The only send accepted in this test. The refused ones must leave nothing queued, or
    // wants_poll would still be true at the end.
    ASSERT_FALSE(s.send_slice(d, IpEndpoint{kPeer4, 1}).has_value());

    const IpAddrs own = own_slash24();
    int offers = 0;
    // A false from the callback means the packet wasn't taken: dispatch passes the false on and
    // keeps the datagram at the head for the next call.
    EXPECT_FALSE(s.dispatch(own, [&](const Packet&) { ++offers; return false; }));
    std::vector<std::uint8_t> seen;
    EXPECT_TRUE(s.dispatch(own, [&](const Packet& p) {
        const auto& u = std::get<UdpPayload>(p.payload);
        seen.assign(u.payload.begin(), u.payload.end());
        EXPECT_EQ(p.ip.src_addr(), IpAddress(kOwn));
        return true;
    }));
    EXPECT_EQ(offers, 1);
    EXPECT_EQ(seen, d);
    EXPECT_FALSE(s.wants_poll());
}

TEST(UdpSocketQueue, NoSourceAddressDropsTheDatagram) {
    UdpSocket s = udp(std::nullopt, 53);
    const std::vector<std::uint8_t> d{1};
    ASSERT_FALSE(s.send_slice(d, IpEndpoint{kPeer4, 1}).has_value());
    CaptureLog log("brindle::socket::udp");
    bool emitted = false;
    // With no address to send from, dispatch returns true without running the callback, so true
    // means the head datagram is dealt with, not that it was sent. Keeping it would leave
    // wants_poll set.
    EXPECT_TRUE(s.dispatch(IpAddrs{}, [&](const Packet&) { emitted = true; return true; }));
    EXPECT_FALSE(emitted);
    EXPECT_FALSE(s.wants_poll());
    EXPECT_EQ(log.text(), "udp:*:53:192.0.2.1:1: cannot find suitable source address, dropping.\n");
}

}  // namespace
}  // namespace brindle::test

// Egress of the interface and the packet loop around it: socket output,
// the device running out of room, unreachable destinations, the MTU, poll
// times, and a whole TCP exchange through the interface.
#include <gtest/gtest.h>

#include "iface_fixture.hpp"
#include "stack/panic.hpp"

namespace brindle::test {
namespace {

// Checks what an Interface sends, what it holds back and when it next wants to be polled. The UDP
// cases queue datagrams on a socket from bound_udp and then poll; where no packet leaves, the log
// record shows the reason. State carries over from one poll to the next, so the order of polls is
// part of each such case. The TCP case runs the whole path from peeking at a SYN, through a
// listener made for it, to data in both directions.
UdpSocket bound_udp(std::uint16_t port, std::size_t payload_capacity = 4096) {
    UdpSocket s(UdpPacketBuffer(4, payload_capacity), UdpPacketBuffer(4, payload_capacity));
    EXPECT_FALSE(s.bind(IpListenEndpoint(std::nullopt, port)).has_value());
    return s;
}

class InterfaceEgress : public IfaceFixture {};

TEST_F(InterfaceEgress, FullDeviceEndsThePassAndTheDatagramWaitsUnchanged) {
    const SocketHandle h = sockets.add(bound_udp(5353));
    const std::vector<std::uint8_t> data{9, 8, 7};
    ASSERT_FALSE(sockets.get<UdpSocket>(h).send_slice(data, IpEndpoint{kPeer4, 4000}).has_value());
    CaptureLog log("brindle::iface::interface");
    // With no room at all, the datagram has to stay in the socket's buffer.
    device.set_tx_limit(0);
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(last_result, PollResult::None);
    EXPECT_NE(log.text().find("failed to transmit IP: device exhausted"), std::string::npos);
    // A zero delay means there is work waiting right now, so a caller would not sleep on the held
    // datagram.
    EXPECT_EQ(iface.poll_delay(now, sockets), Duration::zero());

    device.set_tx_limit(8);
    const auto out = poll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ip.src_addr(), IpAddress(Ipv4Address(0, 0, 0, 1)));
    EXPECT_EQ(out[0].ip.dst_addr(), IpAddress(kPeer4));
    const auto udp = out[0].payload();
    // The UDP header takes 8 octets, so the data 9, 8, 7 starts at index 8.
    EXPECT_EQ(udp.size(), 8u + 3u);
    EXPECT_EQ(udp[8], 9);
    // With the datagram gone no timer is left, and the interface has no time at which it needs a
    // poll.
    EXPECT_EQ(iface.poll_delay(now, sockets), std::nullopt);
}

TEST_F(InterfaceEgress, Ipv4AboveTheMtuIsDroppedButIpv6IsNot) {
    const SocketHandle h = sockets.add(bound_udp(5353, 8192));
    // 28 is 20 octets of IPv4 header plus 8 of UDP; below, 48 is 40 of IPv6 plus 8. Both packets
    // come to 1600 octets, above the fixture's MTU of 1504.
    const std::vector<std::uint8_t> big(1600 - 28, 1);
    const std::vector<std::uint8_t> big6(1600 - 48, 1);
    auto& s = sockets.get<UdpSocket>(h);
    ASSERT_FALSE(s.send_slice(big, IpEndpoint{kPeer4, 4000}).has_value());
    ASSERT_FALSE(s.send_slice(big6, IpEndpoint{kPeer6, 4000}).has_value());
    CaptureLog log("brindle::iface::interface");
    // The IPv4 datagram was queued first. Dropping it uses up this poll, and the IPv6 one behind
    // it leaves with the next.
    EXPECT_TRUE(poll().empty());
    EXPECT_NE(log.text().find("Enable the `proto-ipv4-fragmentation` feature for fragmentation support."),
              std::string::npos);
    const auto out = poll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes.size(), 1600u);
    EXPECT_TRUE(out[0].ip.is_v6());
}

TEST(InterfaceNeighbor, UnreachableDestinationSilencesTheSocketForOneSecond) {
    Instant now = Instant::from_secs(50);
    Interface iface(any_address_device_caps(), 7, now);
    // The /24 does not contain kPeer4 and no route is set, so the destination cannot be reached.
    iface.update_ip_addrs([](IpAddrs& a) { (void)a.push(IpCidr(Ipv4Cidr(Ipv4Address(10, 0, 0, 2), 24))); });
    QueueDevice device;
    SocketSet sockets;
    const SocketHandle h = sockets.add(bound_udp(5353));
    const std::vector<std::uint8_t> data{1};
    ASSERT_FALSE(sockets.get<UdpSocket>(h).send_slice(data, IpEndpoint{kPeer4, 4000}).has_value());

    CaptureLog log("brindle::iface::socket_meta");
    iface.poll(now, device, sockets);
    EXPECT_TRUE(device.sent().empty());
    EXPECT_NE(log.text().find("#0: neighbor 192.0.2.1 missing, silencing until t+1.000s"), std::string::npos);
    // The end of the silence is the next time of interest, so a caller sleeps until then instead
    // of retrying at once.
    EXPECT_EQ(iface.poll_at(now, sockets), now + Duration::from_secs(1));

    // Still silent half a second later; after the second it tries again.
    iface.poll(now + Duration::from_millis(500), device, sockets);
    EXPECT_TRUE(device.sent().empty());
    iface.poll(now + Duration::from_secs(1), device, sockets);
    EXPECT_NE(log.text().find("#0: neighbor 192.0.2.1 silence timer expired, rediscovering"), std::string::npos);

    // Once a route exists the socket is unsilenced and its datagram leaves.
    (void)iface.routes().add_default_ipv4_route(Ipv4Address(10, 0, 0, 1));
    // Only 200 ms after the last retry: a usable route ends the silence without waiting for
    // another full second.
    iface.poll(now + Duration::from_millis(1200), device, sockets);
    EXPECT_NE(log.text().find("#0: neighbor 192.0.2.1 discovered, unsilencing"), std::string::npos);
    // Nothing was taken out of the device, so the count spans the earlier polls as well: the retry
    // at one second sent nothing.
    EXPECT_EQ(device.sent().size(), 1u);
}

TEST(SocketSetSlots, RemovedSlotIsReusedAndBadHandlesPanic) {
    SocketSet set;
    CaptureLog log("brindle::iface::socket_set");
    const SocketHandle a = set.add(bound_udp(1));
    const SocketHandle b = set.add(bound_udp(2));
    EXPECT_EQ(b.to_string(), "#1");
    (void)set.remove(a);
    // Slot 0 was freed above, so the new socket goes there instead of into a new slot 2.
    const SocketHandle c = set.add(bound_udp(3));
    EXPECT_EQ(c.to_string(), "#0");
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(log.text(), "[0]: adding\n[1]: adding\n[0]: removing\n[0]: adding\n");

    auto panics_with = [](auto&& f, const std::string& text) {
        try {
            f();
            ADD_FAILURE() << "no panic";
        } catch (const StackPanic& e) {
            // Comparing with a std::string checks the text, not the pointer.
            EXPECT_EQ(e.what(), text);
        }
    };
    panics_with([&] { (void)set.get<TcpSocket>(c); }, "handle refers to a socket of a wrong type");
    (void)set.remove(b);
    // Slot 1 still exists but is empty, which is reported differently from an index beyond the
    // table.
    panics_with([&] { (void)set.get<UdpSocket>(b); }, "handle does not refer to a valid socket");
    panics_with([&] { (void)set.remove(b); }, "handle does not refer to a valid socket");
    // Removing b left one socket but two slots, so the length in the message is 2.
    panics_with([&] { (void)set.get<UdpSocket>(SocketHandle{9}); }, "index out of bounds: the len is 2 but the index is 9");
}

// The packet loop the adapter runs, in miniature: a listener per SYN
// destination, then segments both ways through the interface.
TEST_F(InterfaceEgress, TcpConnectionThroughTheInterface) {
    const auto syn = syn_packet(kPeer4, kFar4, 443);
    const TcpPeek peek = peek_tcp_packet(syn);
    ASSERT_EQ(peek.kind, TcpPeek::Kind::Syn);
    EXPECT_EQ(peek.dst, (IpEndpoint{kFar4, 443}));
    auto [socket, listened] = make_listening_socket(peek.dst);
    ASSERT_TRUE(listened.ok());
    // The listener has to be in the set before the SYN is fed, or the interface would refuse the
    // SYN with a reset.
    const SocketHandle h = sockets.add(std::move(socket));
    EXPECT_EQ(iface.poll_delay(now, sockets), std::nullopt);  // a listener only waits for packets

    auto out = feed(syn);
    ASSERT_EQ(out.size(), 1u);
    const TcpRepr syn_ack = out[0].tcp();
    EXPECT_EQ(syn_ack.control, TcpControl::Syn);
    // 1504 of MTU less 20 octets of IPv4 header and 20 of TCP header.
    EXPECT_EQ(syn_ack.max_seg_size, std::optional<std::uint16_t>(1464));
    EXPECT_EQ(out[0].ip.src_addr(), IpAddress(kFar4));
    // The SYN|ACK's retransmission is 700 ms ahead.
    EXPECT_EQ(iface.poll_delay(now, sockets), Duration::from_millis(700));

    const std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    TcpRepr data;
    data.src_port = 49152;
    data.dst_port = 443;
    data.control = TcpControl::Psh;
    // The SYN used up sequence number 1000, so data starts one later; the acknowledgement below
    // counts the peer's SYN in the same way.
    data.seq_number = SeqNumber::from_u32(1001);
    data.ack_number = syn_ack.seq_number + 1;
    data.window_len = 64240;
    data.payload = hello;
    out = feed(wire(IpRepr::make(kPeer4, kFar4, IpProtocol::Tcp, 0, 64), data));
    auto& tcp = sockets.get<TcpSocket>(h);
    EXPECT_EQ(tcp.state(), TcpState::Established);
    std::vector<std::uint8_t> got(16);
    // recv_slice fills up to 16 octets and returns how many it wrote; the resize cuts the buffer
    // to those 5.
    got.resize(tcp.recv_slice(got));
    EXPECT_EQ(got, hello);

    ASSERT_TRUE(tcp.send_slice(hello).ok());
    out = poll();
    ASSERT_EQ(out.size(), 1u);
    const TcpRepr reply = out[0].tcp();
    EXPECT_EQ(std::vector<std::uint8_t>(reply.payload.begin(), reply.payload.end()), hello);
    // 1001 plus the 5 octets of hello. The reply carries the acknowledgement along with its own
    // data.
    EXPECT_EQ(reply.ack_number, std::optional<SeqNumber>(SeqNumber::from_u32(1006)));
    EXPECT_EQ(out[0].ip.dst_addr(), IpAddress(kPeer4));
}

TEST_F(InterfaceEgress, PeekSortsRawPackets) {
    EXPECT_EQ(peek_tcp_packet(syn_packet(kPeer6, kFar6)).kind, TcpPeek::Kind::Syn);
    // A SYN from the unspecified address is not reported as Syn, so a caller that opens listeners
    // on that kind opens none for it.
    EXPECT_EQ(peek_tcp_packet(syn_packet(Ipv4Address::UNSPECIFIED, kFar4)).kind, TcpPeek::Kind::Segment);
    auto truncated = syn_packet(kPeer4, kFar4);
    // Leaves the 20-octet IPv4 header whole but just 10 octets of TCP, half of the smallest TCP
    // header.
    truncated.resize(30);
    EXPECT_EQ(peek_tcp_packet(truncated).kind, TcpPeek::Kind::Malformed);
    const std::vector<std::uint8_t> d{1};
    EXPECT_EQ(peek_tcp_packet(wire(IpRepr::make(kPeer4, kFar4, IpProtocol::Udp, 0, 64), UdpPayload{UdpRepr{1, 2}, d})).kind,
              TcpPeek::Kind::NotTcp);
}

}  // namespace
}  // namespace brindle::test

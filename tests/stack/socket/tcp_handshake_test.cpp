// Passive open: listening, the SYN|ACK and its options, and the ways a
// handshake is refused or undone.
#include <gtest/gtest.h>

#include "stack/panic.hpp"
#include "tcp_peer.hpp"

namespace brindle::test {
namespace {

// Takes a socket from Listen through SynReceived to Established, or back to Listen, and checks the
// options and window it settles on. The steps by hand are listen, send of a SYN, poll for the
// SYN|ACK and send of the closing ACK; the SYN|ACK leaves through poll and is not returned by
// send. Tests that need just the result call establish with the options the peer should offer.
// Other tests cover the endpoint rules of listen, which segments a socket accepts, and the resets
// built without a connection.
TEST(TcpHandshake, SynThenAckEstablishes) {
    TcpPeer p(PeerConfig{.rx_capacity = 327660, .tx_capacity = 327660});
    ASSERT_TRUE(p.socket.listen(IpListenEndpoint(std::nullopt, TcpPeer::kLocalPort)).ok());
    EXPECT_EQ(p.socket.poll_at(p.cx), PollAt::ingress());

    EXPECT_FALSE(p.send(p.syn(7, true)));
    EXPECT_EQ(p.socket.state(), TcpState::SynReceived);
    EXPECT_EQ(p.socket.remote_endpoint()->port, TcpPeer::kPeerPort);
    // The listener named no address, so the local one is taken from the destination of the SYN.
    EXPECT_EQ(p.socket.local_endpoint()->addr, p.local_addr);
    EXPECT_EQ(p.socket.poll_at(p.cx), PollAt::now());

    auto synack = p.poll();
    ASSERT_TRUE(synack);
    EXPECT_EQ(synack->src, p.local_addr);
    EXPECT_EQ(synack->dst, p.peer_addr);
    EXPECT_EQ(synack->hop_limit, 64);
    EXPECT_EQ(synack->tcp.control, TcpControl::Syn);
    EXPECT_EQ(synack->tcp.seq_number, p.local_isn());
    EXPECT_EQ(synack->ack(), TcpPeer::kPeerIsn + 1);
    EXPECT_EQ(synack->tcp.window_len, 65535);  // unscaled, capped
    EXPECT_EQ(synack->tcp.window_scale, 3);    // 327,660 octets need 19 bits
    EXPECT_TRUE(synack->tcp.sack_permitted);
    EXPECT_EQ(synack->tcp.max_seg_size, 1460);
    EXPECT_FALSE(p.poll()) << "one SYN|ACK per handshake";

    EXPECT_FALSE(p.send(p.ack(0, 0)));
    EXPECT_EQ(p.socket.state(), TcpState::Established);
    EXPECT_TRUE(p.socket.may_send());
    // The peer's window field of 64240 counts in units of 2^7 from here on, as its SYN asked:
    // 8,222,720 octets.
    EXPECT_EQ(p.socket.remote_win_len(), std::size_t(64240) << 7);
    EXPECT_EQ(p.socket.remote_mss(), 1460u);
}

struct MssCase {
    std::size_t mtu;
    bool ipv6;
    std::uint16_t mss;
};
class TcpSynAckMss : public ::testing::TestWithParam<MssCase> {};

// The announced MSS is the MTU less the IP header of 20 or 40 octets and the TCP header of 20:
// 1500 gives 1460 for IPv4 and 1440 for IPv6.
TEST_P(TcpSynAckMss, FollowsTheMtu) {
    const MssCase c = GetParam();
    TcpPeer p(PeerConfig{.ipv6 = c.ipv6, .mtu = c.mtu});
    ASSERT_TRUE(p.socket.listen(IpListenEndpoint(p.local_addr, TcpPeer::kLocalPort)).ok());
    p.send(p.syn());
    auto synack = p.poll();
    ASSERT_TRUE(synack);
    EXPECT_EQ(synack->tcp.max_seg_size, c.mss);
}
INSTANTIATE_TEST_SUITE_P(Mtu, TcpSynAckMss,
                         ::testing::Values(MssCase{1500, false, 1460}, MssCase{1500, true, 1440},
                                           MssCase{1504, false, 1464}, MssCase{1504, true, 1444}),
                         [](const auto& info) {
                             // The MTU alone appears twice, and test names have to be unique, so
                             // the IP version is added.
                             return std::to_string(info.param.mtu) + (info.param.ipv6 ? "_ipv6" : "_ipv4");
                         });

TEST(TcpSocketNew, WindowShiftFollowsTheReceiveCapacity) {
    // The shift is the number of bits the capacity needs beyond the 16 of the window field: 65535
    // fits, 65536 needs 17 bits and so 1, 327660 needs 19 and so 3.
    const std::pair<std::size_t, int> cases[] = {{0, 0}, {65535, 0}, {65536, 1}, {327660, 3}, {std::size_t(1) << 30, 15}};
    for (auto [capacity, shift] : cases) {
        TcpSocket s{SocketBuffer(capacity), SocketBuffer(16)};
        EXPECT_EQ(s.remote_win_shift(), shift) << capacity;
    }
    // One octet above 2^30 is refused in the constructor. The extra parentheses keep the comma
    // inside the braces from splitting the macro's arguments.
    EXPECT_THROW((TcpSocket{SocketBuffer((std::size_t(1) << 30) + 1), SocketBuffer(16)}), StackPanic);
}

TEST(TcpListen, EndpointRules) {
    TcpPeer p;
    const IpListenEndpoint ep(p.local_addr, TcpPeer::kLocalPort);
    auto r = p.socket.listen(IpListenEndpoint(p.local_addr, 0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ListenError::Unaddressable);
    EXPECT_TRUE(p.socket.listen(ep).ok());
    EXPECT_TRUE(p.socket.listen(ep).ok()) << "same endpoint again";
    // Another endpoint is refused while the socket listens; it has to be closed first. With no
    // peer yet, close goes straight to Closed.
    r = p.socket.listen(IpListenEndpoint(p.local_addr, 80));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ListenError::InvalidState);
    EXPECT_EQ(debug_name(r.error()), "InvalidState");
    p.socket.close();
    EXPECT_EQ(p.socket.state(), TcpState::Closed);
    EXPECT_TRUE(p.socket.listen(IpListenEndpoint(p.local_addr, 80)).ok()) << "after Closed";
}

TEST(TcpListen, AcceptsOnlyItsEndpointAndNoAck) {
    TcpPeer p;
    ASSERT_TRUE(p.socket.listen(IpListenEndpoint(p.local_addr, TcpPeer::kLocalPort)).ok());
    TcpRepr s = p.syn();
    EXPECT_TRUE(p.accepts(s));
    TcpRepr other_port = s;
    other_port.dst_port = 80;
    EXPECT_FALSE(p.accepts(other_port));
    TcpRepr with_ack = p.seg(0, 0);
    EXPECT_FALSE(p.accepts(with_ack)) << "a listener leaves a stray ACK to the interface's reset";
    TcpRepr other_addr = s;
    // The IP header is built by hand to give the segment a destination other than the listener's
    // address, with the ports left matching.
    IpRepr ip = IpRepr::make(p.peer_addr, Ipv4Address(203, 0, 113, 8), IpProtocol::Tcp, s.buffer_len(), 64);
    EXPECT_FALSE(p.socket.accepts(p.cx, ip, other_addr));

    // A connection accepts exactly its four-tuple.
    p.send(s);
    EXPECT_TRUE(p.accepts(p.ack(0, 0)));
    // The destination still matches, so a listener would look no further; the connection must also
    // compare the peer's port.
    TcpRepr from_other_port = p.ack(0, 0);
    from_other_port.src_port = 50000;
    EXPECT_FALSE(p.accepts(from_other_port));
}

TEST(TcpListen, IgnoresWhatCannotOpen) {
    TcpPeer p;
    ASSERT_TRUE(p.socket.listen(IpListenEndpoint(p.local_addr, TcpPeer::kLocalPort)).ok());
    EXPECT_FALSE(p.send(p.seg(0, std::nullopt, TcpControl::Rst)));
    EXPECT_FALSE(p.send(p.seg(0, std::nullopt, TcpControl::Fin)));
    // An MSS of 0 would leave no room for data in any segment, so such a SYN is dropped.
    EXPECT_FALSE(p.send(p.syn(7, true, 0))) << "MSS 0";
    EXPECT_EQ(p.socket.state(), TcpState::Listen);
    EXPECT_FALSE(p.socket.tuple());
}

TEST(TcpHandshake, NoWindowScaleFromThePeerMeansNoneAtAll) {
    TcpPeer p(PeerConfig{.rx_capacity = 327660});
    p.establish(std::nullopt, false);
    // The 327,660 octet buffer would call for a shift of 3, but scaling applies only if both sides
    // offer it, so the shift falls back to 0 and the window field is capped at 65535.
    EXPECT_EQ(p.socket.remote_win_shift(), 0);
    // Our window field is unscaled for the whole connection.
    p.write(bytes(10));
    auto s = p.poll();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tcp.window_len, 65535);
    EXPECT_EQ(p.socket.remote_win_len(), 64240u);
}

TEST(TcpHandshake, SynAckWithoutPeerOptionsCarriesNone) {
    TcpPeer p;
    ASSERT_TRUE(p.socket.listen(IpListenEndpoint(p.local_addr, TcpPeer::kLocalPort)).ok());
    p.send(p.syn(std::nullopt, false, std::nullopt));
    auto synack = p.poll();
    ASSERT_TRUE(synack);
    EXPECT_FALSE(synack->tcp.window_scale);
    EXPECT_FALSE(synack->tcp.sack_permitted);
    EXPECT_EQ(synack->tcp.window_len, 4096);
    // 536 is the default TCP assumes for IPv4 when the SYN carries no MSS option.
    EXPECT_EQ(p.socket.remote_mss(), 536u);
}

TEST(TcpHandshake, WrongAckIsResetAndRstReturnsToListen) {
    TcpPeer p;
    ASSERT_TRUE(p.socket.listen(IpListenEndpoint(p.local_addr, TcpPeer::kLocalPort)).ok());
    p.send(p.syn());
    p.poll();
    auto rst = p.send(p.ack(0, 5));
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->tcp.control, TcpControl::Rst);
    // The reset takes its sequence number from the wrong ACK: 1 for the SYN plus the 5 octets
    // claimed. The handshake itself stays open.
    EXPECT_EQ(rst->tcp.seq_number, p.local_isn() + 6);
    EXPECT_FALSE(rst->tcp.ack_number);
    EXPECT_EQ(p.socket.state(), TcpState::SynReceived);

    // Sequence offset 1 is the octet expected next, so this RST counts. The socket forgets the
    // peer and can take a new SYN without another call to listen.
    EXPECT_FALSE(p.send(p.seg(1, std::nullopt, TcpControl::Rst)));
    EXPECT_EQ(p.socket.state(), TcpState::Listen);
    EXPECT_FALSE(p.socket.tuple());
    EXPECT_EQ(p.socket.poll_at(p.cx), PollAt::ingress());
}

TEST(TcpRstReply, AnswersBySegmentKind) {
    TcpPeer p;
    // With an ACK: sequence = that ACK, no acknowledgement.
    TcpRepr a = p.seg(5, 0);
    a.ack_number = SeqNumber::from_u32(777);
    // Needs no socket, just the segment and its IP header, and swaps their addresses and ports for
    // the reply.
    TcpReply r = TcpSocket::rst_reply(p.ip_in(a), a);
    EXPECT_EQ(r.tcp.control, TcpControl::Rst);
    EXPECT_EQ(r.tcp.seq_number.to_u32(), 777u);
    EXPECT_FALSE(r.tcp.ack_number);
    EXPECT_EQ(r.ip.src_addr(), p.local_addr);
    EXPECT_EQ(r.tcp.dst_port, TcpPeer::kPeerPort);
    // A SYN with two octets: RST|ACK acknowledging SYN and payload.
    TcpRepr s = p.syn();
    std::vector<std::uint8_t> two{1, 2};
    s.payload = two;
    r = TcpSocket::rst_reply(p.ip_in(s), s);
    EXPECT_EQ(r.tcp.seq_number.to_u32(), 0u);
    // The SYN counts as one and the payload as two, hence 3.
    EXPECT_EQ(r.tcp.ack_number->to_u32(), TcpPeer::kPeerIsn + 3);
    // Neither: a bare RST.
    TcpRepr f = p.seg(0, std::nullopt, TcpControl::Fin);
    r = TcpSocket::rst_reply(p.ip_in(f), f);
    EXPECT_FALSE(r.tcp.ack_number);
    EXPECT_EQ(r.tcp.window_len, 0);
}

// The SYN|ACK's window field is unscaled but recorded like a scaled one; the
// receive check must still never take more than the buffer's free space.
TEST(TcpHandshake, ReceiveCheckNeverExceedsTheRealFreeSpace) {
    TcpPeer p(PeerConfig{.rx_capacity = 70000, .tx_capacity = 1024});
    p.establish(7, false);
    ASSERT_EQ(p.socket.remote_win_shift(), 1);
    // 70000 needs 17 bits, so the shift is 1. Nothing has been sent since the SYN|ACK, so its
    // capped window is still the last one recorded.
    ASSERT_EQ(p.socket.remote_last_win(), 65535);
    // 65,535 << 1 would claim 131,070 octets; only 70,000 are free.
    auto reply = p.send(p.data(80000, bytes(100)));
    ASSERT_TRUE(reply) << "refused with a challenge ACK";
    EXPECT_EQ(reply->ack(), TcpPeer::kPeerIsn + 1);
    EXPECT_TRUE(p.socket.assembler().is_empty());
    // A segment straddling the real end keeps only what fits.
    reply = p.send(p.data(69950, bytes(100)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_string(p.socket.assembler()), "[ (69950) 50 ]");
}

}  // namespace
}  // namespace brindle::test

// The socket set's demultiplexing index and schedule: they must give the
// interface exactly what a walk over every socket in slot order would, and
// the egress burst must send a whole window's worth in one poll.
#include <gtest/gtest.h>

#include "iface_fixture.hpp"

namespace brindle::test {
namespace {

std::vector<std::uint8_t> syn_from(const IpAddress& src, std::uint16_t src_port, const IpAddress& dst,
                                   std::uint16_t dst_port, std::uint32_t isn) {
    TcpRepr r = tcp_syn(src_port, dst_port);
    r.seq_number = SeqNumber::from_u32(isn);
    return wire(IpRepr::make(src, dst, IpProtocol::Tcp, 0, 64), r);
}

std::vector<std::uint8_t> ack_from(const IpAddress& src, std::uint16_t src_port, const IpAddress& dst,
                                   std::uint16_t dst_port, std::uint32_t seq, SeqNumber ack,
                                   std::uint16_t window = 64240) {
    TcpRepr r;
    r.src_port = src_port;
    r.dst_port = dst_port;
    r.seq_number = SeqNumber::from_u32(seq);
    r.ack_number = ack;
    r.window_len = window;
    return wire(IpRepr::make(src, dst, IpProtocol::Tcp, 0, 64), r);
}

std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i);
    return v;
}

class SocketSetIndex : public IfaceFixture {};

// Two listeners on one endpoint and two requests in one poll: the lower slot
// takes the first request, the other the second; a listener made first in a
// higher slot (after a removal) still loses to the lower slot.
TEST_F(SocketSetIndex, ListenersOnOneEndpointTakeRequestsInSlotOrder) {
    const IpEndpoint listen_at{kFar4, 443};
    const SocketHandle placeholder = sockets.add(make_listening_socket(IpEndpoint{kFar4, 80}).first);
    const SocketHandle high = sockets.add(make_listening_socket(listen_at).first);
    (void)sockets.remove(placeholder);
    const SocketHandle low = sockets.add(make_listening_socket(listen_at).first);
    ASSERT_LT(low.index, high.index);

    const Ipv4Address other(192, 0, 2, 99);
    const auto out = feed({syn_from(kPeer4, 40000, kFar4, 443, 1000), syn_from(other, 40001, kFar4, 443, 5000)});
    ASSERT_EQ(out.size(), 2u);
    const auto& first = sockets.get<TcpSocket>(low);
    const auto& second = sockets.get<TcpSocket>(high);
    ASSERT_TRUE(first.tuple() && second.tuple());
    EXPECT_EQ(first.tuple()->remote, (IpEndpoint{kPeer4, 40000}));
    EXPECT_EQ(second.tuple()->remote, (IpEndpoint{other, 40001}));

    // Segments of each connection reach their own socket; one of a third
    // connection gets the reset no socket would have spared it.
    const auto rst = feed(ack_from(Ipv4Address(192, 0, 2, 7), 1234, kFar4, 443, 1, SeqNumber::from_u32(9)));
    ASSERT_EQ(rst.size(), 1u);
    EXPECT_EQ(rst[0].tcp().control, TcpControl::Rst);
    feed(ack_from(other, 40001, kFar4, 443, 5001, out[1].tcp().seq_number + 1));
    EXPECT_EQ(sockets.get<TcpSocket>(high).state(), TcpState::Established);
    EXPECT_EQ(sockets.get<TcpSocket>(low).state(), TcpState::SynReceived);
}

// A socket whose connection ends (reset) leaves the index: a new request on
// the same 4-tuple reaches a new listener, not the old socket.
TEST_F(SocketSetIndex, ClosedSocketTakesNoMoreSegments) {
    const IpEndpoint listen_at{kFar4, 443};
    const SocketHandle old = sockets.add(make_listening_socket(listen_at).first);
    const auto synack = feed(syn_from(kPeer4, 40000, kFar4, 443, 1000));
    ASSERT_EQ(synack.size(), 1u);
    sockets.get<TcpSocket>(old).abort();
    const auto rst = poll();
    ASSERT_EQ(rst.size(), 1u);
    EXPECT_EQ(rst[0].tcp().control, TcpControl::Rst);

    const SocketHandle fresh = sockets.add(make_listening_socket(listen_at).first);
    const auto again = feed(syn_from(kPeer4, 40000, kFar4, 443, 7000));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].tcp().control, TcpControl::Syn);
    EXPECT_EQ(again[0].tcp().ack_number, std::optional<SeqNumber>(SeqNumber::from_u32(7001)));
    EXPECT_EQ(sockets.get<TcpSocket>(fresh).state(), TcpState::SynReceived);
}

// The earliest poll time over many sockets, kept up to date as single
// sockets change, and only due sockets send.
TEST_F(SocketSetIndex, PollTimeIsTheEarliestOverSocketsAndFollowsChanges) {
    std::vector<SocketHandle> hs;
    for (std::uint16_t i = 0; i < 50; ++i) {
        hs.push_back(sockets.add(make_listening_socket(IpEndpoint{kFar4, std::uint16_t(1000 + i)}).first));
        feed(syn_from(kPeer4, std::uint16_t(30000 + i), kFar4, std::uint16_t(1000 + i), 1000));
        now += Duration::from_millis(10);
    }
    // Each SYN|ACK is due for retransmission 700 ms after it left.
    EXPECT_EQ(iface.poll_at(now, sockets), Instant::from_secs(1000) + Duration::from_millis(700));
    now = Instant::from_secs(1000) + Duration::from_millis(725);
    const auto resent = poll();
    ASSERT_EQ(resent.size(), 3u);  // the first three only
    for (std::size_t i = 0; i < resent.size(); ++i) EXPECT_EQ(resent[i].tcp().dst_port, 30000 + i);
    EXPECT_EQ(iface.poll_at(now, sockets), Instant::from_secs(1000) + Duration::from_millis(730));

    // A socket changed through `get` is rescheduled: aborted, it is due now.
    sockets.get<TcpSocket>(hs[40]).abort();
    EXPECT_EQ(iface.poll_delay(now, sockets), Duration::zero());
    const auto rst = poll();
    ASSERT_EQ(rst.size(), 1u);
    EXPECT_EQ(rst[0].tcp().control, TcpControl::Rst);
    EXPECT_EQ(rst[0].tcp().dst_port, 30040);
}

// After a burst of sockets that are gone again, the empty tail of the list
// is given back; the sockets left keep their handles, their index entries
// and their schedule, and new sockets fill the lowest empty slots again. A
// socket in a high slot keeps the list as long as it is there.
TEST_F(SocketSetIndex, TheEmptyTailOfABurstIsGivenBack) {
    std::vector<SocketHandle> hs;
    for (std::uint16_t i = 0; i < 300; ++i)
        hs.push_back(sockets.add(make_listening_socket(IpEndpoint{kFar4, std::uint16_t(1000 + i)}).first));
    // Removed without a poll in between: the lists of changed and active
    // slots still name them.
    for (std::size_t i = 0; i < hs.size(); ++i)
        if (i != 0 && i != 10 && i != 250) (void)sockets.remove(hs[i]);
    EXPECT_EQ(sockets.trim_spare_slots(), 300u);  // slot 250 holds the list
    (void)sockets.remove(hs[250]);
    EXPECT_EQ(sockets.trim_spare_slots(), 11u);
    EXPECT_EQ(sockets.slot_count(), 11u);
    EXPECT_EQ(sockets.trim_spare_slots(), 11u);  // a small tail stays

    const auto synack = feed(syn_from(kPeer4, 40000, kFar4, 1010, 1000));
    ASSERT_EQ(synack.size(), 1u);
    EXPECT_EQ(sockets.get<TcpSocket>(hs[10]).state(), TcpState::SynReceived);
    EXPECT_EQ(iface.poll_at(now, sockets), now + Duration::from_millis(700));
    EXPECT_EQ(sockets.add(make_listening_socket(IpEndpoint{kFar4, 2000}).first).index, 1u);
    for (std::size_t want = 2; want < 10; ++want)
        EXPECT_EQ(sockets.add(make_listening_socket(IpEndpoint{kFar4, std::uint16_t(2000 + want)}).first).index, want);
    EXPECT_EQ(sockets.add(make_listening_socket(IpEndpoint{kFar4, 3000}).first).index, 11u);
    EXPECT_EQ(sockets.size(), 12u);
}

// With a burst, one poll sends every segment the peer's window allows; the
// segments are those that one poll per segment would have sent.
TEST_F(SocketSetIndex, BurstSendsTheWholeWindowInOnePoll) {
    auto establish = [&](std::uint16_t port) {
        const SocketHandle h = sockets.add(make_listening_socket(IpEndpoint{kFar4, port}).first);
        const auto synack = feed(syn_from(kPeer4, 40000, kFar4, port, 1000));
        feed(ack_from(kPeer4, 40000, kFar4, port, 1001, synack.at(0).tcp().seq_number + 1, 5000));
        EXPECT_EQ(sockets.get<TcpSocket>(h).state(), TcpState::Established);
        return h;
    };
    const std::vector<std::uint8_t> data = bytes(20000);
    const SocketHandle one = establish(443);
    ASSERT_TRUE(sockets.get<TcpSocket>(one).send_slice(data).ok());
    std::vector<Out> single;
    for (int i = 0; i < 10; ++i) {
        auto out = poll();
        ASSERT_LE(out.size(), 1u);
        single.insert(single.end(), out.begin(), out.end());
    }

    iface.set_egress_burst(64);
    const SocketHandle many = establish(444);
    ASSERT_TRUE(sockets.get<TcpSocket>(many).send_slice(data).ok());
    const auto burst = poll();
    ASSERT_EQ(burst.size(), single.size());
    // 5000 octets of window: three full segments of the peer MSS; Nagle holds the
    // short rest back while they are unacknowledged.
    ASSERT_EQ(burst.size(), 3u);
    for (std::size_t i = 0; i < burst.size(); ++i) {
        EXPECT_EQ(burst[i].tcp().seq_number - burst[0].tcp().seq_number,
                  single[i].tcp().seq_number - single[0].tcp().seq_number);
        EXPECT_EQ(burst[i].tcp().payload.size(), 1460u);
    }
    EXPECT_TRUE(poll().empty());
}

}  // namespace
}  // namespace brindle::test

// Closing: both orders of FIN exchange, TIME-WAIT, resets and abort.
#include <gtest/gtest.h>

#include "tcp_peer.hpp"

namespace brindle::test {
namespace {

// SYN and FIN each take one sequence number. `ack` counts from our first data octet and `seg` from
// the SYN, so 10 octets and a FIN are acknowledged by 11 in the first and by 12 in the second.
TEST(TcpClose, LocalFirstThroughTimeWait) {
    TcpPeer p;
    p.establish();
    p.write(bytes(10));
    p.socket.close();
    EXPECT_EQ(p.socket.state(), TcpState::FinWait1);
    EXPECT_FALSE(p.socket.may_send());
    auto fin = p.poll();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->tcp.control, TcpControl::Fin);
    // The FIN travels on the segment with the last data, not on one of its own.
    EXPECT_EQ(fin->payload.size(), 10u);

    p.send(p.ack(0, 11));  // data and FIN acknowledged
    EXPECT_EQ(p.socket.state(), TcpState::FinWait2);
    EXPECT_EQ(p.socket.send_queue(), 0u);
    p.socket.close();
    EXPECT_EQ(p.socket.state(), TcpState::FinWait2) << "close in FIN-WAIT-2 changes nothing";
    EXPECT_TRUE(p.socket.may_recv());

    // The peer's first octet after its SYN is its FIN, so our ACK must name its ISN + 2.
    p.send(p.seg(1, 12, TcpControl::Fin));
    EXPECT_EQ(p.socket.state(), TcpState::TimeWait);
    EXPECT_FALSE(p.socket.may_recv());
    auto ack = p.poll();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->ack(), TcpPeer::kPeerIsn + 2);
    const Instant fin_at = p.cx.now;

    // A retransmitted FIN is answered (rate-limited) and restarts the wait.
    p.advance(Duration::from_secs(5));
    // The FIN comes 5 s into the wait and starts the 10 s again. The wait then ends 15 s after the
    // first FIN: still TIME-WAIT at 14 s, closed at 15 s. Without the restart it would be over at
    // 10 s.
    auto again = p.send(p.seg(1, 12, TcpControl::Fin));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ack(), TcpPeer::kPeerIsn + 2);
    EXPECT_FALSE(p.send(p.seg(1, 12, TcpControl::Fin))) << "one per second";
    EXPECT_EQ(p.socket.poll_at(p.cx), PollAt::time(p.cx.now + Duration::from_secs(10)));
    p.advance(Duration::from_secs(9));
    EXPECT_FALSE(p.poll());
    EXPECT_EQ(p.socket.state(), TcpState::TimeWait);
    p.advance(Duration::from_secs(1));
    // The end of the wait sends nothing, but it clears the tuple and the listen endpoint, so the
    // same socket can listen again.
    EXPECT_FALSE(p.poll());
    EXPECT_EQ(p.socket.state(), TcpState::Closed);
    EXPECT_FALSE(p.socket.tuple());
    EXPECT_EQ(p.socket.listen_endpoint().port, 0);
    EXPECT_GT(p.cx.now, fin_at + Duration::from_secs(10));
    EXPECT_TRUE(p.socket.listen(IpListenEndpoint(p.local_addr, TcpPeer::kLocalPort)).ok());
}

// The two FINs cross. Acknowledgment 1 covers only our SYN, so the socket waits in CLOSING until
// `ack(1, 1)` covers the FIN too; that also starts the timer which ends TIME-WAIT.
TEST(TcpClose, SimultaneousCloseGoesThroughClosing) {
    TcpPeer p;
    p.establish();
    p.socket.close();
    auto fin = p.poll();
    ASSERT_TRUE(fin);
    p.send(p.seg(1, 1, TcpControl::Fin));  // the peer's FIN, not yet acknowledging ours
    EXPECT_EQ(p.socket.state(), TcpState::Closing);
    p.send(p.ack(1, 1));
    EXPECT_EQ(p.socket.state(), TcpState::TimeWait);
    EXPECT_EQ(p.socket.timer().kind(), tcp::Timer::Kind::Close);
}

// Acknowledgment 2 covers our SYN and our FIN, so one segment does the work of two and neither
// CLOSING nor FIN-WAIT-2 is seen.
TEST(TcpClose, FinThatAlsoAcksOursGoesStraightToTimeWait) {
    TcpPeer p;
    p.establish();
    p.socket.close();
    p.poll();
    p.send(p.seg(1, 2, TcpControl::Fin));
    EXPECT_EQ(p.socket.state(), TcpState::TimeWait);
}

// The peer's FIN ends its own direction only. Reading stays possible until the 5 queued octets are
// taken, and our side may go on sending until it closes.
TEST(TcpClose, PeerFirstThroughLastAck) {
    TcpPeer p;
    p.establish();
    p.send(p.data(0, bytes(5), 0, TcpControl::Fin));
    EXPECT_EQ(p.socket.state(), TcpState::CloseWait);
    EXPECT_TRUE(p.socket.rx_fin_received());
    EXPECT_TRUE(p.socket.may_recv()) << "data still queued";
    EXPECT_EQ(p.read_all(), bytes(5));
    EXPECT_FALSE(p.socket.may_recv());
    EXPECT_TRUE(p.socket.may_send());
    p.write(bytes(20));
    p.socket.close();
    EXPECT_EQ(p.socket.state(), TcpState::LastAck);
    auto fin = p.poll();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->tcp.control, TcpControl::Fin);
    EXPECT_EQ(fin->payload.size(), 20u);
    // SYN, 5 octets and FIN make 7 sequence numbers.
    EXPECT_EQ(fin->ack(), TcpPeer::kPeerIsn + 7);
    // 20 covers the data and stops just before the FIN; 21 covers both. The side that closes
    // second goes straight to CLOSED, with no TIME-WAIT.
    p.send(p.ack(7, 20));
    EXPECT_EQ(p.socket.state(), TcpState::LastAck) << "data acknowledged, FIN not yet";
    p.send(p.ack(7, 21));
    EXPECT_EQ(p.socket.state(), TcpState::Closed);
    EXPECT_FALSE(p.socket.tuple());
    EXPECT_FALSE(p.poll());
}

// The resent FIN must keep its sequence number, or the peer would take it for something beyond the
// end of the stream.
TEST(TcpClose, LostFinIsRetransmitted) {
    TcpPeer p;
    p.establish();
    p.socket.close();
    auto fin = p.poll();
    ASSERT_TRUE(fin);
    p.advance_to_poll_at();
    auto again = p.poll();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tcp.control, TcpControl::Fin);
    EXPECT_EQ(again->seq(), fin->seq());
}

TEST(TcpReset, InWindowRstClosesEveryOpenState) {
    // The states are ESTABLISHED, FIN-WAIT-1 and CLOSE-WAIT. The unary plus turns each lambda into
    // a plain function pointer, as the elements of the list must share one type.
    for (auto make_state : {+[](TcpPeer&) {}, +[](TcpPeer& p) { p.socket.close(); p.poll(); },
                            +[](TcpPeer& p) { p.send(p.seg(1, 1, TcpControl::Fin)); }}) {
        TcpPeer p;
        p.establish();
        make_state(p);
        // A received FIN moves the next expected octet from 1 to 2, and a reset is obeyed only at
        // exactly that octet.
        const std::uint32_t next = p.socket.rx_fin_received() ? 2 : 1;
        EXPECT_NE(p.socket.state(), TcpState::Closed);
        EXPECT_FALSE(p.send(p.seg(next, std::nullopt, TcpControl::Rst)));
        EXPECT_EQ(p.socket.state(), TcpState::Closed);
        EXPECT_FALSE(p.socket.tuple());
        EXPECT_FALSE(p.poll()) << "no answer to a reset";
    }
}

// The window covers offsets 1 to 4096, so 5000 lies beyond it. The answer is a bare ACK naming the
// octet still expected, and the connection stays open.
TEST(TcpReset, RstOutsideTheWindowIsChallenged) {
    TcpPeer p;
    p.establish();
    auto reply = p.send(p.seg(5000, std::nullopt, TcpControl::Rst));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->tcp.control, TcpControl::None);
    EXPECT_EQ(reply->ack(), TcpPeer::kPeerIsn + 1);
    EXPECT_EQ(p.socket.state(), TcpState::Established);
}

// Only a reset at exactly the next expected octet ends the flow; one
// elsewhere in the window is a guess and gets a challenge ACK naming that
// octet (so a real peer can send it again there), at most one per second.
TEST(TcpReset, RstInsideTheWindowButNotNextIsChallenged) {
    struct Case {
        const char* what;
        std::uint32_t offset;  // from the peer's ISN; the next expected is 1
    };
    // The window starts at offset 1, so its last octet is 1 + 4096 - 1 = 4096. The second guess in
    // that case, at 4097, is already outside, and it meets the same one-per-second limit.
    const Case cases[] = {{"one past the next", 2}, {"mid window", 2000}, {"last octet of the 4096-octet window", 4096}};
    for (const auto& c : cases) {
        TcpPeer p;
        p.establish();
        auto reply = p.send(p.seg(c.offset, std::nullopt, TcpControl::Rst));
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->tcp.control, TcpControl::None) << c.what;
        EXPECT_EQ(reply->ack(), TcpPeer::kPeerIsn + 1) << c.what;
        EXPECT_EQ(p.socket.state(), TcpState::Established) << c.what;
        EXPECT_TRUE(p.socket.tuple()) << c.what;
        // A second guess within the second: no answer, still open.
        EXPECT_FALSE(p.send(p.seg(c.offset + 1, std::nullopt, TcpControl::Rst))) << c.what;
        EXPECT_EQ(p.socket.state(), TcpState::Established) << c.what;
        // The reset at the octet the challenge named is taken.
        EXPECT_FALSE(p.send(p.seg(1, std::nullopt, TcpControl::Rst))) << c.what;
        EXPECT_EQ(p.socket.state(), TcpState::Closed) << c.what;
    }
}

// The state is CLOSED at once while the reset is still owed, which is why the socket asks to be
// polled now. Once it is sent, only ingress is left to wait for.
TEST(TcpAbort, SendsExactlyOneRstAck) {
    TcpPeer p;
    p.establish();
    p.send(p.data(0, bytes(30)));
    p.write(bytes(10));
    p.socket.abort();
    EXPECT_EQ(p.socket.state(), TcpState::Closed);
    EXPECT_EQ(p.socket.poll_at(p.cx), PollAt::now());
    auto rst = p.poll();
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->tcp.control, TcpControl::Rst);
    // The 10 written octets never left, so the reset sits right after our SYN. It still
    // acknowledges the 30 received octets, although nobody read them: 1 + 30 = 31.
    EXPECT_EQ(rst->seq(), (p.local_isn() + 1).to_u32());
    EXPECT_EQ(rst->ack(), TcpPeer::kPeerIsn + 31);
    EXPECT_TRUE(rst->payload.empty());
    EXPECT_FALSE(p.poll());
    EXPECT_EQ(p.socket.poll_at(p.cx), PollAt::ingress());
    EXPECT_FALSE(p.accepts(p.ack(30, 0))) << "a closed socket takes nothing";
}

TEST(TcpAbort, DeviceWithoutRoomChangesNothing) {
    TcpPeer p;
    p.establish();
    p.write(bytes(10));
    const SeqNumber before = p.socket.remote_last_seq();
    // A false return from the callback means the device took nothing. The send position may move
    // only after a true one; otherwise these 10 octets would count as sent and wait for a
    // retransmission.
    EXPECT_FALSE(p.socket.dispatch(p.cx, [](const IpRepr&, const TcpRepr&) { return false; }));
    EXPECT_EQ(p.socket.remote_last_seq(), before);
    EXPECT_EQ(p.socket.poll_at(p.cx), PollAt::now());
    auto s = p.poll();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->payload.size(), 10u) << "the same segment, built again";
}

}  // namespace
}  // namespace brindle::test

namespace brindle::test {
namespace {

// Closing before the handshake completes: the FIN must still follow the SYN
// (a lost SYN|ACK is resent as a SYN|ACK, and the ACK of our SYN is not
// mistaken for the ACK of a FIN that never left).
TEST(TcpClose, CloseDuringHandshakeSendsFinAfterIt) {
    TcpPeer p;
    ASSERT_TRUE(p.socket.listen(IpListenEndpoint(p.local_addr, TcpPeer::kLocalPort)).ok());
    p.send(p.syn());
    ASSERT_TRUE(p.poll());
    p.socket.close();
    EXPECT_FALSE(p.socket.may_send());
    // Nothing has acknowledged the SYN|ACK, so the next due time is its retransmission. The close
    // must not turn that into a FIN.
    p.advance_to_poll_at();
    auto again = p.poll();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tcp.control, TcpControl::Syn) << "the SYN|ACK is resent";

    // This acknowledges our SYN alone. The handshake completes straight into FIN-WAIT-1, and only
    // then may the FIN go out, at ISN + 1. The later `ack(0, 1)` is the one that covers it.
    p.send(p.ack(0, 0));
    EXPECT_EQ(p.socket.state(), TcpState::FinWait1);
    auto fin = p.poll();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->tcp.control, TcpControl::Fin);
    EXPECT_EQ(fin->seq(), (p.local_isn() + 1).to_u32());
    p.send(p.ack(0, 1));
    EXPECT_EQ(p.socket.state(), TcpState::FinWait2);
}

TEST(TcpClose, CloseDuringHandshakeThenPeerFinEndsInLastAck) {
    TcpPeer p;
    ASSERT_TRUE(p.socket.listen(IpListenEndpoint(p.local_addr, TcpPeer::kLocalPort)).ok());
    p.send(p.syn());
    p.poll();
    p.socket.close();
    // One segment both completes the handshake and closes the peer's side. Our FIN has not left
    // yet, so it goes out from LAST-ACK and acknowledges the peer's SYN and FIN together, ISN + 2.
    p.send(p.seg(1, 1, TcpControl::Fin));
    EXPECT_EQ(p.socket.state(), TcpState::LastAck);
    auto fin = p.poll();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->tcp.control, TcpControl::Fin);
    EXPECT_EQ(fin->ack(), TcpPeer::kPeerIsn + 2);
}

// A reset in SYN-RECEIVED normally sends a passively opened socket back to LISTEN; a `close`
// before it rules that out.
TEST(TcpClose, CloseDuringHandshakeThenRstCloses) {
    TcpPeer p;
    ASSERT_TRUE(p.socket.listen(IpListenEndpoint(p.local_addr, TcpPeer::kLocalPort)).ok());
    p.send(p.syn());
    p.poll();
    p.socket.close();
    p.send(p.seg(1, std::nullopt, TcpControl::Rst));
    EXPECT_EQ(p.socket.state(), TcpState::Closed) << "closed by its owner: no listening again";
}

}  // namespace
}  // namespace brindle::test

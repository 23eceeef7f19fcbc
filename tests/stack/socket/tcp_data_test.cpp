// Data in both directions: delivery, the delayed ACK, window updates, Nagle,
// segment sizes, out-of-order reassembly with SACK, and segments that are
// refused without changing anything.
#include <gtest/gtest.h>

#include "../wire/test_util.hpp"
#include "tcp_peer.hpp"

namespace brindle::test {
namespace {

// Plays a scripted peer against one TCP socket and checks both the segments it emits and its
// internal counters and timers. A test usually opens the connection with establish, then send
// hands over a peer segment and yields an immediate reply if there is one, poll draws the next
// outgoing segment, and advance_ms moves the clock on which the ACK delay depends. Offsets given
// to data and ack count from the first octet after the SYN, so peer offset n is sequence kPeerIsn
// + 1 + n, while seg counts from the ISN itself. The refused segments are checked by comparing a
// snapshot of the socket before and after.
TEST(TcpData, PeerDataIsDeliveredAndAckedAfterTheDelay) {
    TcpPeer p;
    p.establish();
    EXPECT_FALSE(p.send(p.data(0, bytes(100))));
    EXPECT_EQ(p.socket.recv_queue(), 100u);
    EXPECT_EQ(p.socket.ack_delay_timer().kind(), tcp::AckDelayTimer::Kind::Waiting);
    EXPECT_EQ(p.socket.poll_at(p.cx), PollAt::time(p.cx.now + Duration::from_millis(10)));
    EXPECT_FALSE(p.poll()) << "ACK held back";
    // 9 ms and then 1 ms pin the edge: the ACK is due at exactly 10 ms, not one step later.
    p.advance_ms(9);
    EXPECT_FALSE(p.poll());
    p.advance_ms(1);
    auto ack = p.poll();
    ASSERT_TRUE(ack);
    // The SYN takes one sequence number and the data 100, hence 101.
    EXPECT_EQ(ack->ack(), TcpPeer::kPeerIsn + 101);
    EXPECT_EQ(ack->seq(), (p.local_isn() + 1).to_u32());
    EXPECT_EQ(ack->tcp.window_len, 4096 - 100);
    EXPECT_TRUE(ack->payload.empty());
    EXPECT_EQ(p.socket.ack_delay_timer().kind(), tcp::AckDelayTimer::Kind::Idle);

    EXPECT_EQ(p.read_all(), bytes(100));
    EXPECT_EQ(p.socket.remote_seq_no().to_u32(), TcpPeer::kPeerIsn + 101);
}

// The delay is cut short by the amount of unacknowledged data: 1000 octets stay below the MSS of
// 1460, 2000 exceed it. The next test sends two segments as well, but their 200 octets leave the
// timer waiting.
TEST(TcpData, SecondSegmentBeyondOneMssForcesTheAck) {
    TcpPeer p(PeerConfig{.rx_capacity = 8192});
    p.establish();
    p.send(p.data(0, bytes(1000)));
    EXPECT_EQ(p.socket.ack_delay_timer().kind(), tcp::AckDelayTimer::Kind::Waiting);
    p.send(p.data(1000, bytes(1000)));  // 2000 unacknowledged > MSS 1460
    EXPECT_EQ(p.socket.ack_delay_timer().kind(), tcp::AckDelayTimer::Kind::Immediate);
    EXPECT_EQ(p.socket.poll_at(p.cx), PollAt::now());
    auto ack = p.poll();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->ack(), TcpPeer::kPeerIsn + 2001);
}

TEST(TcpData, SmallSecondSegmentKeepsWaiting) {
    TcpPeer p;
    p.establish();
    p.send(p.data(0, bytes(100)));
    p.advance_ms(5);
    p.send(p.data(100, bytes(100)));
    EXPECT_EQ(p.socket.ack_delay_timer().kind(), tcp::AckDelayTimer::Kind::Waiting);
    // 5 + 5 ms reaches the deadline set by the first segment. Had the second one restarted the
    // delay, the ACK would be due at 15 ms and this poll would be empty.
    p.advance_ms(5);
    auto ack = p.poll();
    ASSERT_TRUE(ack) << "deadline counts from the first segment";
    EXPECT_EQ(ack->ack(), TcpPeer::kPeerIsn + 201);
}

TEST(TcpData, WithoutAckDelayTheAckGoesAtOnce) {
    TcpPeer p;
    p.socket.set_ack_delay(std::nullopt);
    p.establish();
    p.send(p.data(0, bytes(10)));
    EXPECT_EQ(p.socket.poll_at(p.cx), PollAt::now());
    // Even without a delay the ACK comes out through poll, so the caller has to poll when poll_at
    // says now.
    EXPECT_TRUE(p.poll());
}

TEST(TcpData, OwnDataGoesOutAndLeavesOnAck) {
    TcpPeer p;
    p.establish();
    EXPECT_EQ(p.write(bytes(300, 7)), 300u);
    auto s = p.poll();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tcp.control, TcpControl::Psh);
    EXPECT_EQ(s->seq(), (p.local_isn() + 1).to_u32());
    EXPECT_EQ(s->payload, bytes(300, 7));
    EXPECT_EQ(p.socket.timer().kind(), tcp::Timer::Kind::Retransmit);
    // The 300 octets stay queued until they are acknowledged, but they are not sent a second time
    // while the retransmit timer is still running.
    EXPECT_FALSE(p.poll());

    p.send(p.ack(0, 300));
    EXPECT_EQ(p.socket.send_queue(), 0u);
    EXPECT_EQ(p.socket.timer().kind(), tcp::Timer::Kind::Idle);
    // One for the SYN plus 300 octets of data.
    EXPECT_EQ(p.socket.local_seq_no(), p.local_isn() + 301);
}

TEST(TcpData, OwnDataRidesWithThePendingAck) {
    TcpPeer p;
    p.establish();
    p.send(p.data(0, bytes(50)));
    p.write(bytes(20));
    auto s = p.poll();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->payload.size(), 20u);
    EXPECT_EQ(s->ack(), TcpPeer::kPeerIsn + 51);
    EXPECT_EQ(p.socket.ack_delay_timer().kind(), tcp::AckDelayTimer::Kind::Idle);
    // 20 ms is past the 10 ms ACK delay. Our 20 octets are still unacknowledged, so the empty poll
    // also relies on the retransmission timeout being longer than that.
    p.advance_ms(20);
    EXPECT_FALSE(p.poll()) << "no separate ACK any more";
}

TEST(TcpData, SegmentsFollowThePeerMssAndNagleHoldsTheTail) {
    TcpPeer p(PeerConfig{.rx_capacity = 4096, .tx_capacity = 16384});
    ASSERT_TRUE(p.socket.listen(IpListenEndpoint(p.local_addr, TcpPeer::kLocalPort)).ok());
    // The peer announces an MSS of 536, which replaces our own 1460 as the limit for outgoing
    // segments.
    p.send(p.syn(7, false, 536));
    p.poll();
    p.send(p.ack(0, 0));
    p.write(bytes(10000));
    auto sent = p.poll_all();
    ASSERT_EQ(sent.size(), 18u) << "18 full segments; Nagle holds the 352-octet tail";
    for (auto& s : sent) EXPECT_EQ(s.payload.size(), 536u);
    // 18 * 536 = 9648 octets are acknowledged. Nothing is in flight any more, so Nagle releases
    // the remaining 10000 - 9648 = 352.
    p.send(p.ack(0, 18 * 536));
    sent = p.poll_all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload.size(), 352u);
    EXPECT_EQ(sent[0].tcp.control, TcpControl::Psh);

    // Nagle: a short tail waits while anything is unacknowledged ...
    TcpPeer q(PeerConfig{.rx_capacity = 4096, .tx_capacity = 16384});
    ASSERT_TRUE(q.socket.listen(IpListenEndpoint(q.local_addr, TcpPeer::kLocalPort)).ok());
    q.send(q.syn(7, false, 536));
    q.poll();
    q.send(q.ack(0, 0));
    // Exactly one MSS leaves no tail and goes out whole. It stays unacknowledged, which is what
    // makes Nagle hold the 100 octets written next.
    q.write(bytes(536));
    ASSERT_EQ(q.poll_all().size(), 1u);
    q.write(bytes(100));
    EXPECT_FALSE(q.socket.seq_to_transmit(q.cx));
    EXPECT_TRUE(q.poll_all().empty());
    // ... and goes with the FIN at once after close.
    q.socket.close();
    auto fin = q.poll_all();
    // The FIN shares the segment with the held tail instead of following in one of its own.
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].tcp.control, TcpControl::Fin);
    EXPECT_EQ(fin[0].payload.size(), 100u);
}

TEST(TcpData, NagleOffSendsSmallSegmentsAtOnce) {
    TcpPeer p;
    p.socket.set_nagle_enabled(false);
    p.establish();
    p.write(bytes(10));
    ASSERT_TRUE(p.poll());
    // The first 10 octets are still unacknowledged here, the very situation in which Nagle would
    // hold these back.
    p.write(bytes(10));
    EXPECT_TRUE(p.poll());
}

TEST(TcpData, PeerWindowLimitsWhatIsInFlight) {
    TcpPeer p(PeerConfig{.tx_capacity = 8192});
    p.peer_window = 10;  // scaled by 2^7: 1280 octets
    // The window is set before the handshake so that the peer's ACK already advertises it when the
    // first data is written.
    p.establish();
    p.write(bytes(4000));
    auto sent = p.poll_all();
    std::size_t total = 0;
    for (auto& s : sent) total += s.payload.size();
    EXPECT_EQ(total, 1280u);
    // A zero window: only ACKs, nothing with data.
    p.peer_window = 0;
    // This ACK clears the 1280 octets in flight and closes the window in one step, leaving 4000 -
    // 1280 = 2720 octets queued that must not go out.
    p.send(p.ack(0, 1280));
    EXPECT_EQ(p.socket.remote_win_len(), 0u);
    EXPECT_TRUE(p.poll_all().empty());
    // The window opens again.
    p.peer_window = 100;
    // The acknowledgement number is the same as before and just the window differs, so the socket
    // must take the new window even from an ACK that acknowledges nothing new. 100 scaled by 2^7
    // is 12800, room for all that is queued.
    p.send(p.ack(0, 1280));
    sent = p.poll_all();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].seq(), (p.local_isn() + 1281).to_u32());
}

TEST(TcpData, SendRefusedOutsideAnOpenConnection) {
    TcpPeer p;
    // The socket has not been opened, so the write is refused with an error rather than queued for
    // a later connection.
    auto r = p.socket.send_slice(bytes(5));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), SendError::InvalidState);
    EXPECT_FALSE(p.socket.can_send());
}

TEST(TcpData, ReceiveAndSendWrapTheRings) {
    TcpPeer p(PeerConfig{.rx_capacity = 1000, .tx_capacity = 1000});
    p.socket.set_ack_delay(std::nullopt);
    p.establish();
    p.send(p.data(0, bytes(700)));
    EXPECT_EQ(p.read_all(), bytes(700));
    p.poll();
    // The first 700 octets moved the ring position to 700, so these 600 fill 700 to 999 and
    // continue at 0 to 299.
    p.send(p.data(700, bytes(600, 9)));
    EXPECT_EQ(p.read_all(), bytes(600, 9)) << "two contiguous reads across the wrap";

    // 300 octets will still be in flight when the last writes are sent, and Nagle would hold back
    // such short segments.
    p.socket.set_nagle_enabled(false);
    p.write(bytes(700));
    p.poll_all();
    // Peer offset 1300 is the 700 + 600 octets sent so far. Acknowledging 400 of our 700 leaves
    // 400 to 699 in use, with 700 to 999 and 0 to 399 free.
    p.send(p.ack(1300, 400));
    // The free part is contiguous only up to the end of the storage.
    EXPECT_EQ(p.write(bytes(600, 3)), 300u);
    // This write starts again at the front of the storage. Its start value continues the pattern
    // of the write before: 3 + 300 = 303, which is 47 modulo 256.
    EXPECT_EQ(p.write(bytes(300, 3 + 44)), 300u);
    auto sent = p.poll_all();
    ASSERT_EQ(sent.size(), 2u) << "a payload never wraps the ring";
    EXPECT_EQ(sent[0].payload.size(), 300u);
    EXPECT_EQ(sent[1].payload.size(), 300u);
}

TEST(TcpWindowUpdate, ReadingAFullBufferAnnouncesTheSpace) {
    TcpPeer p(PeerConfig{.rx_capacity = 2000});
    p.socket.set_ack_delay(std::nullopt);
    // Without window scaling the window field counts single octets, so the values below are exact:
    // 2000 - 1460 = 540, then 0.
    p.establish(std::nullopt);
    p.send(p.data(0, bytes(1460)));
    auto ack = p.poll();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->tcp.window_len, 540);
    p.send(p.data(1460, bytes(540)));
    ack = p.poll();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->tcp.window_len, 0);
    EXPECT_FALSE(p.socket.window_to_update());

    std::uint8_t buf[500];
    EXPECT_EQ(p.socket.recv_slice(buf), 500u);
    EXPECT_TRUE(p.socket.window_to_update());
    EXPECT_EQ(p.socket.poll_at(p.cx), PollAt::now());
    auto upd = p.poll();
    ASSERT_TRUE(upd);
    EXPECT_EQ(upd->tcp.window_len, 500);
    // The acknowledgement repeats the last one and the window alone is news. Without this segment
    // a peer facing a zero window would not learn that there is room again.
    EXPECT_EQ(upd->ack(), TcpPeer::kPeerIsn + 2001);
    EXPECT_FALSE(p.socket.window_to_update());
}

TEST(TcpWindowUpdate, ZeroWindowRefusesDataButAcks) {
    TcpPeer p(PeerConfig{.rx_capacity = 100});
    p.socket.set_ack_delay(std::nullopt);
    p.establish(std::nullopt);
    p.send(p.data(0, bytes(100)));
    p.poll();
    // Offset 100 is the very octet expected next, but the buffer is full. The data is dropped and
    // the reply, which comes straight from send, repeats the closed window.
    auto reply = p.send(p.data(100, bytes(10)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->tcp.window_len, 0);
    EXPECT_EQ(p.socket.recv_queue(), 100u);
}

TEST(TcpReassembly, OutOfOrderSegmentsAreStoredSackedAndJoined) {
    TcpPeer p;
    p.establish();
    // The second argument of bytes is the start value. Each piece continues one pattern counting
    // modulo 256 from offset 0: offset 300 starts at 44 and offset 400 at 144, so the final read
    // also shows that the pieces were joined in the right order.
    auto r1 = p.send(p.data(200, bytes(100, 200)));
    ASSERT_TRUE(r1) << "out-of-order data is ACKed at once";
    EXPECT_EQ(r1->ack(), TcpPeer::kPeerIsn + 1);
    ASSERT_TRUE(r1->tcp.sack_ranges[0]);
    EXPECT_EQ(r1->tcp.sack_ranges[0]->left, TcpPeer::kPeerIsn + 201);
    // The right edge is the first sequence number after the block: 1 + 200 + 100 = 301.
    EXPECT_EQ(r1->tcp.sack_ranges[0]->right, TcpPeer::kPeerIsn + 301);
    EXPECT_FALSE(r1->tcp.sack_ranges[1]) << "one block only";
    // Data behind a hole is stored but not yet readable.
    EXPECT_EQ(p.socket.recv_queue(), 0u);

    // A second run: its own block comes first.
    auto r2 = p.send(p.data(400, bytes(50, 144)));
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->tcp.sack_ranges[0]->left, TcpPeer::kPeerIsn + 401);
    EXPECT_EQ(r2->tcp.sack_ranges[0]->right, TcpPeer::kPeerIsn + 451);
    // Numbers in parentheses are holes and bare ones are stored runs, counted from the next
    // expected octet: 200 missing, 100 stored, 100 missing, 50 stored.
    EXPECT_EQ(to_string(p.socket.assembler()), "[ (200) 100 (100) 50 ]");

    // The missing front fills the first hole: ACKed at once.
    auto r3 = p.send(p.data(0, bytes(200)));
    ASSERT_TRUE(r3);
    // The 200 new octets join the run stored at 200 to 299, so the ACK jumps by 300 although this
    // segment carried 200.
    EXPECT_EQ(r3->ack(), TcpPeer::kPeerIsn + 301);
    EXPECT_EQ(r3->tcp.sack_ranges[0]->left, TcpPeer::kPeerIsn + 401) << "falls back to the first remaining run";
    p.send(p.data(300, bytes(100, 44)));
    EXPECT_TRUE(p.socket.assembler().is_empty());
    EXPECT_EQ(p.socket.recv_queue(), 450u);
    std::vector<std::uint8_t> want = bytes(200);
    for (auto v : {bytes(100, 200), bytes(100, 44), bytes(50, 144)}) want.insert(want.end(), v.begin(), v.end());
    EXPECT_EQ(p.read_all(), want);
}

TEST(TcpReassembly, NoSackBlockWithoutSackPermitted) {
    TcpPeer p;
    p.establish(7, false);
    // The early data is still answered at once; the reply merely lacks the block, since the peer's
    // SYN did not offer SACK.
    auto r = p.send(p.data(100, bytes(10)));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->tcp.sack_ranges[0]);
}

TEST(TcpReassembly, TooManyHolesDropsTheDataOnly) {
    TcpPeer p;
    p.establish();
    // Builds four separate runs at offsets 100, 120, 140 and 160, 10 octets long and with holes
    // between them. The segment at 300 would need a fifth run.
    for (std::uint32_t i = 0; i < 4; ++i) p.send(p.data(100 + 20 * i, bytes(10)));
    const std::string before = to_string(p.socket.assembler());
    CaptureLog log("brindle::socket::tcp");
    EXPECT_FALSE(p.send(p.data(300, bytes(10))));
    EXPECT_NE(log.text().find("assembler: too many holes to add 10 octets at offset 300"), std::string::npos);
    EXPECT_EQ(to_string(p.socket.assembler()), before);
}

TEST(TcpReassembly, FinAheadOfMissingDataWaits) {
    TcpPeer p;
    p.establish();
    // The FIN sits at offset 110, behind a hole of 100 octets. It is not remembered: filling the
    // hole delivers 110 octets but leaves the state at Established until the FIN is sent again.
    p.send(p.data(100, bytes(10), 0, TcpControl::Fin));
    EXPECT_EQ(p.socket.state(), TcpState::Established);
    EXPECT_FALSE(p.socket.rx_fin_received());
    p.send(p.data(0, bytes(100)));
    EXPECT_EQ(p.socket.recv_queue(), 110u);
    EXPECT_EQ(p.socket.state(), TcpState::Established);
    // The peer resends what is still unacknowledged: the FIN alone.
    p.send(p.seg(111, 1, TcpControl::Fin));
    EXPECT_EQ(p.socket.state(), TcpState::CloseWait);
    EXPECT_EQ(p.socket.recv_queue(), 110u);
    p.advance_ms(10);
    auto ack = p.poll();
    ASSERT_TRUE(ack);
    // One for the SYN, 110 octets of data and one for the FIN.
    EXPECT_EQ(ack->ack(), TcpPeer::kPeerIsn + 112);
}

// Data cut at the window's end must not let the FIN behind it count: that
// would acknowledge octets that were never stored.
TEST(TcpReassembly, FinBehindDataCutAtTheWindowEndWaits) {
    TcpPeer p(PeerConfig{.rx_capacity = 100});
    p.establish(std::nullopt);
    // Only 100 of the 150 octets fit, so the FIN at offset 150 lies beyond what was stored.
    p.send(p.data(0, bytes(150), 0, TcpControl::Fin));
    EXPECT_EQ(p.socket.recv_queue(), 100u);
    EXPECT_EQ(p.socket.state(), TcpState::Established);
    EXPECT_FALSE(p.socket.rx_fin_received());
    p.advance_ms(10);
    auto ack = p.poll();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->ack(), TcpPeer::kPeerIsn + 101);
    EXPECT_EQ(p.read_all(), bytes(100));
    // The rest and the FIN come again once there is room.
    p.poll();
    const std::vector<std::uint8_t> all = bytes(150);
    const std::vector<std::uint8_t> rest(all.begin() + 100, all.end());
    p.send(p.data(100, rest, 0, TcpControl::Fin));
    EXPECT_EQ(p.socket.state(), TcpState::CloseWait);
    EXPECT_EQ(p.read_all(), rest);
}

// The observable state of a socket, to show that a refused segment left it
// untouched.
struct Snapshot {
    TcpState state;
    std::uint32_t local_seq, remote_seq, last_seq;
    std::size_t rx, tx, win;
    std::string assembler;
    tcp::Timer::Kind timer;
    std::uint8_t dups;
    // Compares member by member, so a field added to the struct joins the comparison by itself.
    bool operator==(const Snapshot&) const = default;
};
// The values are matched to the fields by position. Neighbours of the same type, such as the three
// sequence numbers, could be swapped without a compile error, so keep this order in step with the
// struct.
Snapshot snap(const TcpSocket& s) {
    return {s.state(), s.local_seq_no().to_u32(), s.remote_seq_no().to_u32(), s.remote_last_seq().to_u32(),
            s.recv_queue(), s.send_queue(), s.remote_win_len(), to_string(s.assembler()), s.timer().kind(),
            s.duplicate_acks()};
}

// One segment that must bounce off an established connection, with the expected reply and log
// text. make is a plain function pointer, so a lambda given here cannot capture; it gets the peer
// as argument because the segment depends on that peer's sequence numbers.
struct RefusedCase {
    const char* name;
    // Builds the segment from an established peer that sent 100 octets and
    // has 100 of ours in flight.
    TcpRepr (*make)(TcpPeer&);
    bool challenge;  // answered with an ACK
    const char* log;
};

class TcpRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(TcpRefused, ChangesNothing) {
    const RefusedCase c = GetParam();
    TcpPeer p;
    p.establish();
    p.send(p.data(0, bytes(100)));
    p.write(bytes(100));
    // Puts our 100 octets in flight and carries the ACK for the peer's 100, so no acknowledgement
    // is left pending that could be mixed up with the reply checked below.
    p.poll();
    const Snapshot before = snap(p.socket);
    p.peer_window = 1;  // a refused segment's window must not be taken either
    TcpRepr seg = c.make(p);
    CaptureLog log("brindle::socket::tcp");
    auto reply = p.send(seg);
    EXPECT_EQ(snap(p.socket), before);
    EXPECT_EQ(bool(reply), c.challenge);
    if (reply) {
        // The reply restates the current position, 1 + 100, and is a plain ACK rather than a
        // reset.
        EXPECT_EQ(reply->ack(), TcpPeer::kPeerIsn + 101);
        EXPECT_EQ(reply->tcp.control, TcpControl::None);
    }
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
}

// The peer's next octet is at sequence offset 101, and with 100 of 4096 octets used the window
// ends before 4097. That puts the RST at 5000 and the data at 100000 beyond it, and the SYN at 0
// and the resent data below it. The keep-alive probe sits one below the expected octet. The first
// case acknowledges 150 octets where 100 are queued.
INSTANTIATE_TEST_SUITE_P(
    Segments, TcpRefused,
    ::testing::Values(
        RefusedCase{"AckBeyondQueued", [](TcpPeer& p) { return p.ack(100, 150); }, true, "unacceptable ACK ("},
        RefusedCase{"AckBelowUnacked", [](TcpPeer& p) {
                        TcpRepr r = p.data(100, bytes(5));
                        // The oldest unacknowledged octet is at local_isn + 1, so this ACK is one
                        // too low. The 5 octets are in order and would fit, yet they are dropped
                        // along with it.
                        r.ack_number = p.local_isn();
                        return r;
                    },
                    false, "duplicate ACK ("},
        RefusedCase{"NoAck", [](TcpPeer& p) { return p.seg(101); }, false, "expecting an ACK"},
        RefusedCase{"DataBeforeWindow", [](TcpPeer& p) { return p.data(0, bytes(50)); }, true,
                    "segment not in receive window"},
        RefusedCase{"DataFarBeyondWindow", [](TcpPeer& p) { return p.data(100000, bytes(50)); }, true,
                    "segment not in receive window"},
        RefusedCase{"KeepAliveProbe", [](TcpPeer& p) { return p.ack(99, 0); }, true,
                    "received a keep-alive or window probe packet"},
        RefusedCase{"RstOutsideWindow", [](TcpPeer& p) { return p.seg(5000, std::nullopt, TcpControl::Rst); }, true,
                    "zero-length segment not inside window"},
        RefusedCase{"SynInConnection", [](TcpPeer& p) { return p.seg(0, 1, TcpControl::Syn); }, true,
                    "zero-length segment not inside window"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpChallengeAck, AtMostOnePerSecond) {
    TcpPeer p;
    p.establish();
    // Acknowledges 50 octets that were never written, which calls for a challenge ACK. The refused
    // repeats do not restart the interval: the next reply comes 1000 ms after the first one, not
    // after the last attempt.
    EXPECT_TRUE(p.send(p.ack(0, 50)));
    EXPECT_FALSE(p.send(p.ack(0, 50)));
    p.advance_ms(999);
    EXPECT_FALSE(p.send(p.ack(0, 50)));
    p.advance_ms(1);
    EXPECT_TRUE(p.send(p.ack(0, 50)));
}

TEST(TcpData, AckOfQueuedButUnsentDataIsTaken) {
    TcpPeer p(PeerConfig{.tx_capacity = 8192});
    p.establish();
    p.write(bytes(3000));
    p.poll();  // 1460 sent
    EXPECT_FALSE(p.send(p.ack(0, 2000)));
    EXPECT_EQ(p.socket.local_seq_no(), p.local_isn() + 2001);
    // The send position must move along with the ACK, from 1461 to 2001. Left behind, it would
    // point at octets that are already gone from the queue.
    EXPECT_EQ(p.socket.remote_last_seq(), p.local_isn() + 2001);
    EXPECT_EQ(p.socket.send_queue(), 1000u);
}

}  // namespace
}  // namespace brindle::test

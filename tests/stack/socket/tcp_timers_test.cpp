// Timers: the retransmission schedule and its backoff, fast retransmit,
// keep-alive, the inactivity timeout, and the RTT estimator.
#include <gtest/gtest.h>

#include "../wire/test_util.hpp"
#include "tcp_peer.hpp"

namespace brindle::test {
namespace {

// Milliseconds between consecutive emissions of a segment nobody answers.
std::vector<std::uint64_t> retransmission_gaps(TcpPeer& p, std::size_t count, std::vector<Sent>* sent = nullptr) {
    std::vector<std::uint64_t> gaps;
    // The first gap counts from here, so the caller must have just taken the original emission at
    // this clock time.
    Instant last = p.cx.now;
    while (gaps.size() < count) {
        p.advance_to_poll_at();
        auto s = p.poll();
        // A wake-up that emits nothing leaves last alone, so its time counts towards the next gap.
        if (!s) continue;
        gaps.push_back((p.cx.now - last).total_millis());
        last = p.cx.now;
        if (sent) sent->push_back(*s);
    }
    return gaps;
}

TEST(TcpRetransmit, UnansweredSynAckBacksOffOnSchedule) {
    TcpPeer p;
    // The gaps below add up to 63.9 s, so the inactivity limit must lie well beyond that or it
    // would cut the schedule short.
    p.socket.set_timeout(Duration::from_secs(7200));
    ASSERT_TRUE(p.socket.listen(IpListenEndpoint(p.local_addr, TcpPeer::kLocalPort)).ok());
    p.send(p.syn());
    const Instant syn_at = p.cx.now;
    ASSERT_TRUE(p.poll());
    EXPECT_EQ(p.socket.poll_at(p.cx), PollAt::time(p.cx.now + Duration::from_millis(700)));

    std::vector<Sent> sent;
    // The timeout is rtt + 4*dev, starting at 300 + 4*100 = 700 ms. Every third retransmission
    // doubles rtt and leaves dev alone: 600+400 = 1000, 1200+400 = 1600, and so on up to 9600+400
    // = 10000.
    const std::vector<std::uint64_t> want = {700,  700,  700,  1000, 1000, 1000, 1600,  1600,  1600,
                                             2800, 2800, 2800, 5200, 5200, 5200, 10000, 10000, 10000};
    EXPECT_EQ(retransmission_gaps(p, want.size(), &sent), want);
    for (auto& s : sent) {
        EXPECT_EQ(s.tcp.control, TcpControl::Syn);
        EXPECT_EQ(s.tcp.seq_number, p.local_isn());
    }
    // The last of the 18 repeats would double rtt from 9600 to 19200; it is held at 10000.
    EXPECT_EQ(p.socket.rtt_estimator().rtt(), 10000u);

    // 10 s apart from then on, until the inactivity limit aborts it.
    for (int i = 0; i < 10000 && p.socket.state() != TcpState::Closed; ++i) {
        p.advance_to_poll_at();
        p.poll();
    }
    EXPECT_EQ(p.socket.state(), TcpState::Closed);
    // Steps of 10 s after 63.9 s never land on 7200 s, so the clock stops there only because
    // poll_at yields the inactivity limit when it comes before the next retransmission. The limit
    // counts from the peer's SYN, the last thing heard from it.
    EXPECT_EQ(p.cx.now, syn_at + Duration::from_secs(7200));
}

TEST(TcpRetransmit, GoBackNResendsEverythingUnacknowledged) {
    TcpPeer p(PeerConfig{.tx_capacity = 8192});
    // 3000 octets make segments of 1460, 1460 and 80; with Nagle on, the short one would wait for
    // an ACK.
    p.socket.set_nagle_enabled(false);
    p.establish();
    p.write(bytes(3000));
    auto first = p.poll_all();
    ASSERT_EQ(first.size(), 3u);
    p.send(p.ack(0, 1460));  // first segment arrived
    EXPECT_EQ(p.socket.timer().kind(), tcp::Timer::Kind::Retransmit) << "not all acknowledged: timer kept";

    CaptureLog log("brindle::socket::tcp");
    p.advance_to_poll_at();
    auto again = p.poll_all();
    ASSERT_EQ(again.size(), 2u);
    // 1461 is our SYN plus the 1460 acknowledged octets, the first octet the peer lacks.
    EXPECT_EQ(again[0].seq(), (p.local_isn() + 1461).to_u32());
    EXPECT_EQ(again[0].payload, std::vector<std::uint8_t>(first[1].payload));
    EXPECT_EQ(again[1].payload, first[2].payload);
    // The handshake's sample (0 ms) gave rtt 263, dev 141: RTO 827 ms.
    EXPECT_NE(log.text().find("retransmitting at t+0.827s"), std::string::npos) << log.text();
}

TEST(TcpRetransmit, ThreeDuplicateAcksResendAtOnce) {
    TcpPeer p(PeerConfig{.tx_capacity = 8192});
    p.socket.set_nagle_enabled(false);
    p.establish();
    p.write(bytes(4000));
    ASSERT_EQ(p.poll_all().size(), 3u);
    // This ACK moves the send point forward, so it is not a duplicate; the three identical ones
    // after it are.
    p.send(p.ack(0, 1460));
    CaptureLog log("brindle::socket::tcp");
    p.send(p.ack(0, 1460));
    p.send(p.ack(0, 1460));
    EXPECT_EQ(p.socket.duplicate_acks(), 2);
    EXPECT_NE(p.socket.timer().kind(), tcp::Timer::Kind::FastRetransmit);
    p.send(p.ack(0, 1460));
    EXPECT_EQ(p.socket.duplicate_acks(), 3);
    EXPECT_EQ(p.socket.timer().kind(), tcp::Timer::Kind::FastRetransmit);
    // Fast retransmit waits for no timer: the clock has not moved since the data went out, hence
    // the t+0.000s record below.
    EXPECT_EQ(p.socket.poll_at(p.cx), PollAt::now());
    auto s = p.poll();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->seq(), (p.local_isn() + 1461).to_u32());
    const std::string text = log.text();
    EXPECT_NE(text.find("received duplicate ACK for seq"), std::string::npos);
    EXPECT_NE(text.find("(duplicate nr 3)"), std::string::npos);
    EXPECT_NE(text.find("started fast retransmit"), std::string::npos);
    EXPECT_NE(text.find("retransmitting at t+0.000s"), std::string::npos) << text;
}

TEST(TcpRetransmit, WindowChangeOrDataRestartsTheDuplicateCount) {
    TcpPeer p(PeerConfig{.tx_capacity = 8192});
    p.socket.set_nagle_enabled(false);
    p.establish();
    p.write(bytes(4000));
    p.poll_all();
    p.send(p.ack(0, 1460));
    p.send(p.ack(0, 1460));
    p.send(p.ack(0, 1460));
    EXPECT_EQ(p.socket.duplicate_acks(), 2);
    p.peer_window = 500;
    // Same acknowledgement number, but a new window makes this a window update and not a sign of
    // loss.
    p.send(p.ack(0, 1460));
    EXPECT_EQ(p.socket.duplicate_acks(), 0) << "window changed";
    // The new window is now the remembered one, so repeating it counts from one again.
    p.send(p.ack(0, 1460));
    EXPECT_EQ(p.socket.duplicate_acks(), 1);
    p.send(p.data(0, bytes(10), 1460));
    EXPECT_EQ(p.socket.duplicate_acks(), 0) << "carried data";
}

TEST(TcpKeepAlive, IdleConnectionProbesWithOneOctetBelowTheSendPoint) {
    TcpPeer p;
    p.socket.set_keep_alive(Duration::from_secs(28));
    p.establish();
    EXPECT_EQ(p.socket.poll_at(p.cx), PollAt::time(p.cx.now + Duration::from_secs(28)));
    p.advance(Duration::from_secs(28));
    auto ka = p.poll();
    ASSERT_TRUE(ka);
    // The octet just below the send point is one the peer already has, so the probe asks for an
    // ACK without adding to the stream.
    EXPECT_EQ(ka->tcp.seq_number, p.socket.remote_last_seq() - 1);
    EXPECT_EQ(ka->payload, std::vector<std::uint8_t>{0});
    EXPECT_EQ(ka->tcp.control, TcpControl::None);
    EXPECT_EQ(p.socket.remote_last_seq(), p.local_isn() + 1) << "a keep-alive moves nothing";
    EXPECT_EQ(p.socket.timer().keep_alive_at(), p.cx.now + Duration::from_secs(28));
    EXPECT_FALSE(p.poll());

    // The peer's answer counts as activity (and as a refused probe, gets no
    // second probe).
    auto reply = p.send(p.ack(0, 0));
    EXPECT_FALSE(reply);
}

TEST(TcpKeepAlive, PeerProbeIsAnsweredWithAnAck) {
    TcpPeer p;
    p.establish();
    // The offset wraps: 1 + 0xFFFFFFFF = 0 puts the sequence number at the peer's ISN, one below
    // what the socket expects, which is the form of a keep-alive probe. The reply comes straight
    // from process, with no poll.
    auto ack = p.send(p.ack(static_cast<std::uint32_t>(-1), 0));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->ack(), TcpPeer::kPeerIsn + 1);
}

TEST(TcpTimeout, SilentPeerIsAbortedWithOneRst) {
    TcpPeer p;
    p.socket.set_timeout(Duration::from_secs(7200));
    // With keep-alive on, a probe could come due first and the poll at 7199 s would not be silent.
    p.socket.set_keep_alive(std::nullopt);
    p.establish();
    EXPECT_EQ(p.socket.poll_at(p.cx), PollAt::time(p.cx.now + Duration::from_secs(7200)));
    p.advance(Duration::from_secs(7199));
    EXPECT_FALSE(p.poll());
    p.advance(Duration::from_secs(1));
    CaptureLog log("brindle::socket::tcp");
    auto rst = p.poll();
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->tcp.control, TcpControl::Rst);
    EXPECT_TRUE(rst->tcp.ack_number);
    EXPECT_EQ(p.socket.state(), TcpState::Closed);
    // The poll that emits the RST also closes the socket and drops its tuple, so the next poll has
    // nobody to send to.
    EXPECT_FALSE(p.socket.tuple());
    EXPECT_FALSE(p.poll());
    EXPECT_NE(log.text().find("timeout exceeded"), std::string::npos);
}

TEST(TcpTimeout, QueuingAfterSilenceRestartsTheCount) {
    TcpPeer p;
    p.socket.set_timeout(Duration::from_secs(60));
    p.establish();
    p.advance(Duration::from_secs(50));
    p.write(bytes(10));
    // Writing after 50 s of silence clears the last-heard time, and the next dispatch sets it to
    // the current time. Counted from the handshake, the 60 s limit would leave the peer only 10 s
    // to answer.
    EXPECT_FALSE(p.socket.remote_last_ts());
    auto s = p.poll();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->payload.size(), 10u);
    EXPECT_EQ(p.socket.remote_last_ts(), p.cx.now);
}

TEST(TcpKeepAlive, LiveConnectionOutlastsTheTimeout) {
    TcpPeer p;
    p.socket.set_timeout(Duration::from_secs(60));
    p.socket.set_keep_alive(Duration::from_secs(28));
    p.establish();
    // Ten rounds cover 280 s, far past the 60 s limit, but the peer is never silent for more than
    // 28 s.
    for (int i = 0; i < 10; ++i) {
        p.advance(Duration::from_secs(28));
        auto ka = p.poll();
        ASSERT_TRUE(ka);
        ASSERT_EQ(ka->payload.size(), 1u);
        p.send(p.ack(0, 0));  // the peer answers the probe
    }
    EXPECT_EQ(p.socket.state(), TcpState::Established);
}

TEST(TcpRtt, EstimatorFollowsSamplesAndBacksOff) {
    tcp::RttEstimator e;
    EXPECT_EQ(e.retransmission_timeout(), Duration::from_millis(700));
    const Instant t0 = Instant::from_secs(5);
    e.on_send(t0, SeqNumber(100));
    e.on_send(t0 + Duration::from_millis(5), SeqNumber(200));  // sample in progress: not restarted
    e.on_ack(t0 + Duration::from_millis(50), SeqNumber(99));
    EXPECT_TRUE(e.sampling()) << "ACK short of the sample";
    // The sample runs from the first send at t0, so it measures 100 ms and not the 95 ms since the
    // second send.
    e.on_ack(t0 + Duration::from_millis(100), SeqNumber(100));
    EXPECT_FALSE(e.sampling());
    // Adding 7 before dividing by 8, and 3 before dividing by 4, rounds both averages up: 2207/8 =
    // 275 and 478/4 = 119, so the timeout is 751 ms.
    EXPECT_EQ(e.rtt(), (7 * 300 + 100 + 7) / 8u);            // 275
    EXPECT_EQ(e.dev(), (3 * 100 + (275 - 100) + 3) / 4u);    // 119
    EXPECT_EQ(e.retransmission_timeout(), Duration::from_millis(275 + 4 * 119));

    // Sends below the highest sent never start a sample.
    e.on_send(t0, SeqNumber(150));
    EXPECT_FALSE(e.sampling());
    e.on_send(t0, SeqNumber(300));
    EXPECT_TRUE(e.sampling());
    // A retransmission drops the running sample, because a later ACK could belong to either copy.
    e.on_retransmit();
    EXPECT_FALSE(e.sampling());
    e.on_retransmit();
    EXPECT_EQ(e.rtt(), 275u);
    // The third retransmission doubles rtt and sets the count back to zero, so the next doubling
    // takes three more.
    e.on_retransmit();
    EXPECT_EQ(e.rtt(), 550u);
    EXPECT_EQ(e.rto_count(), 0);
}

TEST(TcpRtt, TimeoutIsClamped) {
    tcp::RttEstimator e;
    const Instant t0 = Instant::from_secs(5);
    std::uint32_t seq = 1;
    for (int i = 0; i < 60; ++i) {
        e.on_send(t0, SeqNumber(std::int32_t(seq)));
        e.on_ack(t0, SeqNumber(std::int32_t(seq++)));
    }
    // Integer rounding settles at rtt 7, dev 10: the floor of 10 ms is
    // never reached through samples.
    EXPECT_EQ(e.retransmission_timeout(), Duration::from_millis(47));
    // Sixty retransmissions are 20 doublings, which would take rtt from 7 ms past seven million
    // without the ceiling.
    for (int i = 0; i < 60; ++i) e.on_retransmit();
    EXPECT_EQ(e.retransmission_timeout(), Duration::from_millis(10000));
}

TEST(TcpTimer, RetransmitArming) {
    const Instant t = Instant::from_secs(1);
    tcp::Timer timer;
    timer.set_for_retransmit(t, Duration::from_millis(700));
    EXPECT_EQ(timer.expires_at(), t + Duration::from_millis(700));
    timer.set_for_retransmit(t + Duration::from_millis(100), Duration::from_millis(50));
    EXPECT_EQ(timer.expires_at(), t + Duration::from_millis(700)) << "unexpired: unchanged";
    EXPECT_FALSE(timer.should_retransmit(t + Duration::from_millis(699)));
    // The result is the time since the timer was armed, 750 ms, and not the 50 ms since it
    // expired.
    EXPECT_EQ(timer.should_retransmit(t + Duration::from_millis(750)), Duration::from_millis(750));
    timer.set_for_retransmit(t + Duration::from_millis(800), Duration::from_millis(50));
    // Re-arming at 800 adds the old 700 ms delay, giving 1500, and only then doubles the stored
    // delay to 1400. The 50 ms passed in is ignored.
    EXPECT_EQ(timer.expires_at(), t + Duration::from_millis(1500)) << "expired: old delay, then doubled";
    EXPECT_EQ(timer.delay(), Duration::from_millis(1400));
    timer.set_for_close(t);
    // A pending close timer outranks retransmission, so arming for retransmit leaves it in place.
    timer.set_for_retransmit(t, Duration::from_millis(1));
    EXPECT_EQ(timer.kind(), tcp::Timer::Kind::Close);
}

}  // namespace
}  // namespace brindle::test

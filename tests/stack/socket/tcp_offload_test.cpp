// Segments longer than the MSS, on a device that cuts TCP segments itself:
// what one carries out (sequence numbers, PSH and FIN on the last, Nagle's
// short last piece, a peer MSS below the cut), how a partly acknowledged one
// is sent again, and how a long one coming in is taken and acknowledged.
#include <gtest/gtest.h>

#include "tcp_peer.hpp"

namespace brindle::test {
namespace {

// The largest IPv4 packet, as the adapter's TUN device with offloads takes it.
constexpr std::size_t kOffloadPacket = 65535;

class TcpOffload : public ::testing::Test {
protected:
    TcpOffload() : peer(PeerConfig{false, 1 << 20, 1 << 20}) { peer.cx.tcp_offload_packet = kOffloadPacket; }

    // listen, SYN (with the peer's MSS), SYN|ACK, ACK.
    void establish(std::uint16_t peer_mss = 1460) {
        ASSERT_TRUE(peer.socket.listen(IpListenEndpoint(peer.local_addr, TcpPeer::kLocalPort)).ok());
        ASSERT_FALSE(peer.send(peer.syn(7, true, peer_mss)));
        ASSERT_TRUE(peer.poll());
        ASSERT_FALSE(peer.send(peer.ack(0, 0)));
        ASSERT_EQ(peer.socket.state(), TcpState::Established);
    }
    std::uint32_t isn() const { return peer.local_isn().to_u32(); }

    TcpPeer peer;
};

TEST_F(TcpOffload, OneSegmentCarriesWhatWouldTakeManyAndTheDeviceCutsAtThePeersMss) {
    establish(536);
    peer.socket.set_nagle_enabled(false);
    EXPECT_EQ(peer.socket.tx_segment_size(peer.cx), 536u);
    ASSERT_EQ(peer.write(bytes(20000)), 20000u);
    auto out = peer.poll_all();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq(), isn() + 1);
    EXPECT_EQ(out[0].payload, bytes(20000));
    EXPECT_EQ(out[0].tcp.control, TcpControl::Psh);
    EXPECT_EQ(peer.socket.remote_last_seq().to_u32(), isn() + 1 + 20000);
    // Never more than the largest packet the device takes.
    ASSERT_EQ(peer.write(bytes(100000)), 100000u);
    out = peer.poll_all();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].seq(), isn() + 1 + 20000);
    EXPECT_EQ(out[0].payload.size(), kOffloadPacket - 40);
    EXPECT_EQ(out[1].seq(), isn() + 1 + 20000 + (kOffloadPacket - 40));
    EXPECT_EQ(out[1].payload.size(), 100000 - (kOffloadPacket - 40));
}

// Nagle holds a short last segment back while the others are in flight: the
// long segment ends on a whole MSS, and the rest follows the ACK.
TEST_F(TcpOffload, NagleLeavesTheShortLastPieceForAfterTheAck) {
    establish(536);
    ASSERT_EQ(peer.write(bytes(10000)), 10000u);
    auto out = peer.poll_all();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload.size(), 18u * 536);
    EXPECT_EQ(out[0].tcp.control, TcpControl::None);
    ASSERT_FALSE(peer.send(peer.ack(0, 18 * 536)));
    out = peer.poll_all();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq(), isn() + 1 + 18 * 536);
    EXPECT_EQ(out[0].payload.size(), 10000u - 18 * 536);
    EXPECT_EQ(out[0].tcp.control, TcpControl::Psh);
}

TEST_F(TcpOffload, TheFinRidesOnTheLastSegment) {
    establish();
    ASSERT_EQ(peer.write(bytes(5000)), 5000u);
    peer.socket.close();
    auto out = peer.poll_all();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload.size(), 5000u);
    EXPECT_EQ(out[0].tcp.control, TcpControl::Fin);
    EXPECT_EQ(peer.socket.remote_last_seq().to_u32(), isn() + 1 + 5001);
    ASSERT_FALSE(peer.send(peer.ack(0, 5001)));
    EXPECT_EQ(peer.socket.state(), TcpState::FinWait2);
}

// The peer took the first part of a long segment: the retransmission starts
// at the first octet it lacks and carries all the rest in one segment again.
TEST_F(TcpOffload, APartlyAcknowledgedSegmentIsSentAgainFromWhereTheAckEnds) {
    establish();
    peer.socket.set_nagle_enabled(false);
    ASSERT_EQ(peer.write(bytes(30000)), 30000u);
    ASSERT_EQ(peer.poll_all().size(), 1u);
    peer.advance_ms(5);
    ASSERT_FALSE(peer.send(peer.ack(0, 10000)));
    EXPECT_EQ(peer.socket.timer().kind(), tcp::Timer::Kind::Retransmit) << "20,000 octets are still unacknowledged";
    EXPECT_TRUE(peer.poll_all().empty());
    peer.advance_to_poll_at();
    auto out = peer.poll_all();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq(), isn() + 1 + 10000);
    EXPECT_EQ(out[0].payload, bytes(20000, std::uint8_t(10000 % 256)));
    ASSERT_FALSE(peer.send(peer.ack(0, 30000)));
    EXPECT_EQ(peer.socket.send_queue(), 0u);
}

// A segment longer than the MSS this side announced stands for several: it
// is taken whole and acknowledged at once, where a short one waits for the
// delayed ACK.
TEST_F(TcpOffload, ALongSegmentInIsTakenWholeAndAcknowledgedAtOnce) {
    establish();
    const auto small = bytes(1000);
    EXPECT_FALSE(peer.send(peer.data(0, small)));
    EXPECT_TRUE(peer.poll_all().empty()) << "a short segment waits for the delayed ACK";
    peer.advance_ms(10);
    ASSERT_EQ(peer.poll_all().size(), 1u);

    const auto big = bytes(40000);
    EXPECT_FALSE(peer.send(peer.data(1000, big)));
    auto out = peer.poll_all();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack(), TcpPeer::kPeerIsn + 1 + 41000);
    EXPECT_EQ(peer.read_all().size(), 41000u);
}

}  // namespace
}  // namespace brindle::test

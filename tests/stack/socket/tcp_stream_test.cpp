// Whole streams through one socket over a lossy, reordering path: whatever
// the order, duplicates and losses, the bytes arrive complete and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tcp_peer.hpp"

namespace brindle::test {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = std::uint8_t(rng());
    return v;
}

// The peer sends a stream in random pieces inside the advertised window, out
// of order, with duplicates; the reader drains in random amounts.
// A seed whose first draw puts the socket's initial sequence number within
// 64 KiB of the wrap, so that a long stream crosses it.
std::uint64_t seed_near_wrap() {
    for (std::uint64_t seed = 1;; ++seed) {
        StackRng r(seed);
        if (r.rand_u32() > 0xFFFF0000u) return seed;
    }
}

TEST(TcpStream, ReceivesAReorderedStreamIntact) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        // The second run's sequence numbers wrap in mid-stream.
        TcpPeer p(PeerConfig{.rx_capacity = 70000, .tx_capacity = 1024, .peer_isn = seed == 2 ? 0xFFFFF000u : 1000u});
        p.establish();
        const std::vector<std::uint8_t> stream = pattern(300000, seed);
        std::mt19937 rng(seed);
        std::size_t una = 0;                   // peer: first octet not yet acknowledged
        std::size_t wnd = p.socket.recv_capacity();
        std::vector<std::uint8_t> got;
        auto learn = [&](const std::optional<Sent>& s) {
            if (!s || !s->tcp.ack_number) return;
            const std::size_t acked = std::uint32_t(s->ack() - (p.cfg_.peer_isn + 1));
            una = std::max(una, acked);
            wnd = std::size_t(s->tcp.window_len) << p.socket.remote_win_shift();
        };
        for (int round = 0; round < 20000 && una < stream.size(); ++round) {
            for (int k = 0; k < 4; ++k) {
                const std::size_t room = std::min(wnd, stream.size() - una);
                if (room == 0) break;
                // A quarter of the pieces resend from the oldest unacknowledged
                // octet, as a real sender's retransmission would.
                const std::size_t off = rng() % 4 == 0 ? una : una + rng() % room;
                const std::size_t len = std::min<std::size_t>({1 + rng() % 1460, stream.size() - off, una + room - off});
                std::vector<std::uint8_t> piece(stream.begin() + off, stream.begin() + off + len);
                learn(p.send(p.data(std::uint32_t(off), piece)));
                // Stored out-of-order data never reaches past the free space.
                const AssemblerRanges ranges = p.socket.assembler().ranges();
                if (!ranges.empty()) {
                    ASSERT_LE(ranges[ranges.size() - 1].end, p.socket.recv_capacity() - p.socket.recv_queue());
                }
            }
            std::uint8_t buf[3000];
            const std::size_t want = rng() % sizeof buf;
            const std::size_t n = p.socket.recv_slice(std::span(buf, want));
            got.insert(got.end(), buf, buf + n);
            p.advance_ms(10);
            learn(p.poll());
        }
        std::vector<std::uint8_t> rest = p.read_all();
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_EQ(una, stream.size()) << "seed " << seed;
        ASSERT_EQ(got.size(), stream.size()) << "seed " << seed;
        EXPECT_TRUE(got == stream) << "seed " << seed;
    }
}

// The socket sends a stream; the path loses segments and the peer takes only
// in-order data, acknowledging cumulatively: retransmission fills every gap.
TEST(TcpStream, SendsAStreamIntactOverALossyPath) {
    for (std::uint32_t seed : {7u, 8u}) {
        // The second run's sequence numbers wrap in mid-stream.
        TcpPeer p(PeerConfig{.rx_capacity = 4096, .tx_capacity = 65536, .rng_seed = seed == 8 ? seed_near_wrap() : 0x5eed});
        p.peer_window = 1000;  // scaled by 2^7
        p.establish();
        const std::vector<std::uint8_t> stream = pattern(400000, seed);
        std::mt19937 rng(seed);
        std::size_t queued = 0;
        std::vector<std::uint8_t> got;
        for (int round = 0; round < 200000 && got.size() < stream.size(); ++round) {
            if (queued < stream.size() && p.socket.can_send()) {
                auto r = p.socket.send_slice(std::span(stream).subspan(queued, std::min<std::size_t>(20000, stream.size() - queued)));
                ASSERT_TRUE(r.ok());
                queued += *r;
            }
            PollAt at = p.socket.poll_at(p.cx);
            if (at.is_time() && at.instant() > p.cx.now) p.cx.now = at.instant();
            auto s = p.poll();
            if (!s) continue;
            if (rng() % 10 == 0) continue;  // lost
            const std::size_t off = std::uint32_t(s->seq() - (p.local_isn() + 1).to_u32());
            if (off == got.size() && !s->payload.empty()) got.insert(got.end(), s->payload.begin(), s->payload.end());
            else if (off < got.size() && off + s->payload.size() > got.size())
                got.insert(got.end(), s->payload.begin() + std::ptrdiff_t(got.size() - off), s->payload.end());
            if (rng() % 10 == 0) continue;  // ACK lost
            p.send(p.ack(0, std::uint32_t(got.size())));
        }
        ASSERT_EQ(got.size(), stream.size()) << "seed " << seed;
        EXPECT_TRUE(got == stream) << "seed " << seed;
        EXPECT_EQ(p.socket.state(), TcpState::Established);
        if (seed == 8) {
            EXPECT_LT(p.socket.local_seq_no().to_u32(), p.local_isn().to_u32()) << "wrapped";
        }
    }
}

TEST(TcpStream, Ipv6SegmentsStayWithinTheMtu) {
    TcpPeer p(PeerConfig{.ipv6 = true, .tx_capacity = 16384, .mtu = 1280});
    p.establish();
    p.write(bytes(5000));
    for (auto& s : p.poll_all()) {
        EXPECT_LE(s.payload.size() + 20 + 40, 1280u);
        EXPECT_TRUE(s.src.is_v6());
    }
}

}  // namespace
}  // namespace brindle::test

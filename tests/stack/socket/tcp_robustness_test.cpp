// Whatever a peer sends, the socket never throws: StackPanic is kept for
// caller errors, and a peer must not be able to bring the stack down.
#include <gtest/gtest.h>

#include <random>

#include "tcp_peer.hpp"

namespace brindle::test {
namespace {

// Forty seeded runs each put one socket through 3000 random steps: a peer segment near the
// expected numbers, a dispatch, application reads and writes, a clock step or a rare close. A
// connection that is no longer open is established again before the next step, so every step meets
// a live socket. One generator per run makes the draws, and a throw while processing a segment
// reports seed and step for replay. After each step the out-of-order ranges must still fit the
// free receive space.
TEST(TcpRobustness, RandomPeerSegmentsNeverThrow) {
    const TcpControl controls[] = {TcpControl::None, TcpControl::Psh, TcpControl::Syn, TcpControl::Fin,
                                   TcpControl::Rst};
    std::size_t stored = 0;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        TcpPeer p(PeerConfig{.rx_capacity = 1 + rng() % 70000, .tx_capacity = 1 + rng() % 70000});
        p.socket.set_keep_alive(Duration::from_secs(1));
        p.socket.set_timeout(Duration::from_secs(30));
        const std::vector<std::uint8_t> data = bytes(3000);
        for (int i = 0; i < 3000; ++i) {
            if (!p.socket.is_open()) p.establish(rng() % 2 ? std::optional<std::uint8_t>(rng() % 15) : std::nullopt, rng() % 2);
            switch (rng() % 6) {
                case 0:
                case 1: {
                    // Sequence and acknowledgement near where they are expected.
                    const std::int32_t spread = rng() % 2 ? 140000 : 2 * std::int32_t(p.socket.recv_capacity()) + 2;
                    // The offset from the next expected octet runs from -spread/2 to spread/2-1.
                    // With a capacity of 100 the narrow spread is 202, giving -101..100, just past
                    // a full window on either side; the wide one reaches about 70000 both ways.
                    const auto seq = std::uint32_t(p.socket.remote_seq_no().to_u32() + p.socket.recv_queue() +
                                                   std::int32_t(rng() % spread) - spread / 2);
                    // Half the numbers stray up to 4000 either way; the rest run from local_seq_no
                    // to one past the queued octets, the number that would acknowledge a FIN.
                    const auto ack = rng() % 2 ? std::uint32_t(p.socket.local_seq_no().to_u32() + std::int32_t(rng() % 8000) - 4000)
                                               : std::uint32_t(p.socket.local_seq_no().to_u32() + rng() % (p.socket.send_queue() + 2));
                    // Mostly plain segments; resets rarely, or the connection ends at once.
                    const std::uint32_t pick = rng() % 100;
                    // Of 100 picks, 80 are plain or PSH, 17 SYN or FIN, and 3 RST.
                    TcpRepr r = p.seg(0, std::nullopt, pick < 80 ? controls[pick % 2] : pick < 97 ? controls[2 + pick % 2] : controls[4]);
                    r.seq_number = SeqNumber::from_u32(seq);
                    if (rng() % 8) r.ack_number = SeqNumber::from_u32(ack);
                    r.window_len = std::uint16_t(rng());
                    r.payload = std::span(data).first(rng() % 4 ? rng() % 1500 : 0);
                    if (r.control == TcpControl::Syn) r.max_seg_size = std::uint16_t(rng() % 3 ? rng() : 0);
                    if (p.accepts(r)) {
                        const std::size_t before = p.socket.recv_queue();
                        ASSERT_NO_THROW(p.socket.process(p.cx, p.ip_in(r), r)) << seed << "/" << i;
                        // Counts growth only: from 500 to 800 adds 300, while from 500 to 300 adds
                        // 0, where a bare unsigned subtraction would wrap.
                        stored += p.socket.recv_queue() - std::min(before, p.socket.recv_queue());
                    }
                    break;
                }
                case 2: ASSERT_NO_THROW(p.poll_all()); break;
                case 3: {
                    std::uint8_t buf[2000];
                    p.socket.recv_slice(std::span(buf, rng() % sizeof buf));
                    if (p.socket.may_send()) (void)p.socket.send_slice(std::span(data).first(rng() % data.size()));
                    break;
                }
                case 4: p.advance(Duration::from_micros(rng() % 3'000'000)); break;
                case 5:
                    // About one step in 300 closes, so connections live long enough to carry data.
                    if (rng() % 50 == 0) p.socket.close();
                    break;
            }
            const AssemblerRanges ranges = p.socket.assembler().ranges();
            if (!ranges.empty()) {
                ASSERT_LE(ranges[ranges.size() - 1].end, p.socket.recv_capacity() - p.socket.recv_queue());
            }
        }
    }
    EXPECT_GT(stored, 100000u) << "the random segments must reach the receive path";
}

}  // namespace
}  // namespace brindle::test

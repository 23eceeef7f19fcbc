// A scripted TCP peer for socket-level tests: builds the peer's segments,
// feeds them to one TcpSocket through its interface-side calls, and collects
// what the socket sends, round-tripped through the wire format so that every
// outgoing segment is also checked to be writable and parsable.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stack/common/interface_context.hpp"
#include "stack/socket/tcp_socket.hpp"
#include "stack/wire/tcp.hpp"

namespace brindle::test {

// One segment as it left the socket (payload copied out of the socket).
struct Sent {
    IpAddress src;
    IpAddress dst;
    std::uint8_t hop_limit = 0;
    TcpRepr tcp;  // payload cleared; see `payload`
    std::vector<std::uint8_t> payload;

    std::uint32_t seq() const { return tcp.seq_number.to_u32(); }
    std::uint32_t ack() const { return tcp.ack_number ? tcp.ack_number->to_u32() : 0; }
    std::string text() const { return payload.empty() ? tcp.to_string() : tcp.to_string() + " +payload"; }
};

inline Sent capture(const IpRepr& ip, const TcpRepr& tcp) {
    std::vector<std::uint8_t> wire(tcp.buffer_len());
    tcp.emit(wire, ip.src_addr(), ip.dst_addr(), ChecksumCaps{});
    EXPECT_EQ(ip.payload_len(), wire.size());
    auto packet = TcpPacket::new_checked(wire);
    EXPECT_TRUE(packet.ok());
    auto parsed = TcpRepr::parse(*packet, ip.src_addr(), ip.dst_addr(), ChecksumCaps{});
    EXPECT_TRUE(parsed.ok());
    Sent s{ip.src_addr(), ip.dst_addr(), ip.hop_limit(), *parsed, {}};
    s.payload.assign(parsed->payload.begin(), parsed->payload.end());
    s.tcp.payload = {};
    return s;
}

struct PeerConfig {
    bool ipv6 = false;
    std::size_t rx_capacity = 4096;
    std::size_t tx_capacity = 4096;
    std::size_t mtu = 1500;
    std::uint32_t peer_isn = 1000;
    std::uint64_t rng_seed = 0x5eed;  // decides the socket's initial sequence number
};

class TcpPeer {
public:
    static constexpr std::uint16_t kPeerPort = 49152;
    static constexpr std::uint16_t kLocalPort = 443;
    static constexpr std::uint32_t kPeerIsn = 1000;

    explicit TcpPeer(PeerConfig cfg = {})
        : cfg_(cfg),
          socket(SocketBuffer(cfg.rx_capacity), SocketBuffer(cfg.tx_capacity)) {
        cx.now = Instant::from_secs(100);
        cx.rng = StackRng(cfg.rng_seed);
        cx.max_transmission_unit = cfg.mtu;
        if (cfg.ipv6) {
            peer_addr = Ipv6Address::from_segments({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
            local_addr = Ipv6Address::from_segments({0x2001, 0xdb8, 0, 0, 0, 0, 0, 7});
        } else {
            peer_addr = Ipv4Address(192, 0, 2, 1);
            local_addr = Ipv4Address(203, 0, 113, 7);
        }
    }

    void advance(Duration d) { cx.now += d; }
    void advance_ms(std::uint64_t ms) { advance(Duration::from_millis(ms)); }

    // ---- segments from the peer ----
    TcpRepr seg(std::uint32_t seq_offset, std::optional<std::uint32_t> ack_offset = std::nullopt,
                TcpControl control = TcpControl::None) const {
        TcpRepr r;
        r.src_port = kPeerPort;
        r.dst_port = kLocalPort;
        r.control = control;
        r.seq_number = SeqNumber::from_u32(cfg_.peer_isn + seq_offset);
        if (ack_offset) r.ack_number = local_isn() + *ack_offset;
        r.window_len = peer_window;
        return r;
    }
    // The peer's SYN: MSS 1460, window scale and SACK-permitted as given.
    TcpRepr syn(std::optional<std::uint8_t> wscale = 7, bool sack = true, std::optional<std::uint16_t> mss = 1460) const {
        TcpRepr r = seg(0, std::nullopt, TcpControl::Syn);
        r.window_len = 64240;
        r.window_scale = wscale;
        r.sack_permitted = sack;
        r.max_seg_size = mss;
        return r;
    }
    // Data at the given offset into the peer's stream (after its SYN),
    // acknowledging `ack` octets of ours (after our SYN).
    TcpRepr data(std::uint32_t offset, const std::vector<std::uint8_t>& bytes, std::uint32_t ack = 0,
                 TcpControl control = TcpControl::Psh) {
        payloads_.push_back(bytes);
        TcpRepr r = seg(1 + offset, 1 + ack, control);
        r.payload = payloads_.back();
        return r;
    }
    TcpRepr ack(std::uint32_t peer_offset, std::uint32_t ack) const { return seg(1 + peer_offset, 1 + ack); }

    IpRepr ip_in(const TcpRepr& r) const {
        return IpRepr::make(peer_addr, local_addr, IpProtocol::Tcp, r.buffer_len(), 64);
    }

    bool accepts(const TcpRepr& r) const { return socket.accepts(cx, ip_in(r), r); }

    // Feeds a segment the socket accepts; returns the socket's reply.
    std::optional<Sent> send(const TcpRepr& r) {
        EXPECT_TRUE(socket.accepts(cx, ip_in(r), r)) << r.to_string();
        std::optional<TcpReply> reply = socket.process(cx, ip_in(r), r);
        if (socket.state() == TcpState::SynReceived) isn_ = socket.local_seq_no();
        if (!reply) return std::nullopt;
        return capture(reply->ip, reply->tcp);
    }

    // One dispatch; the segment the socket emitted, if any.
    std::optional<Sent> poll() {
        std::optional<Sent> out;
        const bool ok = socket.dispatch(cx, [&](const IpRepr& ip, const TcpRepr& tcp) {
            EXPECT_FALSE(out) << "two segments in one dispatch";
            out = capture(ip, tcp);
            return true;
        });
        EXPECT_TRUE(ok);
        return out;
    }

    // Dispatches until the socket has nothing more to send now (bounded).
    std::vector<Sent> poll_all() {
        std::vector<Sent> out;
        for (int i = 0; i < 1000; ++i) {
            auto s = poll();
            if (!s) break;
            out.push_back(*s);
        }
        return out;
    }

    // Moves the clock to the socket's next poll time (which must be a Time).
    void advance_to_poll_at() {
        PollAt at = socket.poll_at(cx);
        ASSERT_TRUE(at.is_time()) << "poll_at is not a time";
        if (at.instant() > cx.now) cx.now = at.instant();
    }

    // listen + SYN + SYN|ACK + ACK: an established connection.
    void establish(std::optional<std::uint8_t> wscale = 7, bool sack = true) {
        ASSERT_TRUE(socket.listen(IpListenEndpoint(local_addr, kLocalPort)).ok());
        ASSERT_FALSE(send(syn(wscale, sack)));
        auto synack = poll();
        ASSERT_TRUE(synack);
        ASSERT_EQ(synack->tcp.control, TcpControl::Syn);
        ASSERT_FALSE(send(ack(0, 0)));
        ASSERT_EQ(socket.state(), TcpState::Established);
    }

    SeqNumber local_isn() const { return isn_; }

    std::vector<std::uint8_t> read_all() {
        std::vector<std::uint8_t> out;
        std::uint8_t buf[4096];
        while (std::size_t n = socket.recv_slice(buf)) out.insert(out.end(), buf, buf + n);
        return out;
    }
    std::size_t write(const std::vector<std::uint8_t>& bytes) {
        auto r = socket.send_slice(bytes);
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : 0;
    }

    PeerConfig cfg_;
    InterfaceContext cx;
    TcpSocket socket;
    IpAddress peer_addr;
    IpAddress local_addr;
    std::uint16_t peer_window = 64240;  // window field of the peer's non-SYN segments

private:
    SeqNumber isn_;
    std::vector<std::vector<std::uint8_t>> payloads_;
};

inline std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(first + i);
    return v;
}

}  // namespace brindle::test

// TcpSocket: the replies that processing a segment produces at once (ACK,
// challenge ACK, RST), and the reset for a segment no socket accepted.
#include "stack/socket/tcp_log.hpp"
#include "stack/socket/tcp_socket.hpp"

namespace brindle {
namespace {

constexpr std::uint8_t kReplyHopLimit = 64;
constexpr Duration kChallengeAckInterval = Duration::from_secs(1);

// Ports swapped, no flags, no payload; the caller fills the rest.
TcpRepr reply_base(const TcpRepr& tcp) {
    TcpRepr r;
    r.src_port = tcp.dst_port;
    r.dst_port = tcp.src_port;
    return r;
}

TcpReply make_reply(const IpRepr& ip, const TcpRepr& reply) {
    return TcpReply{IpRepr::make(ip.dst_addr(), ip.src_addr(), IpProtocol::Tcp, reply.buffer_len(), kReplyHopLimit),
                    reply};
}

}  // namespace

TcpReply TcpSocket::rst_reply(const IpRepr& ip, const TcpRepr& tcp) {
    TcpRepr r = reply_base(tcp);
    r.control = TcpControl::Rst;
    r.window_len = 0;
    if (tcp.ack_number) {
        r.seq_number = *tcp.ack_number;
    } else {
        r.seq_number = SeqNumber();
        if (tcp.control == TcpControl::Syn) r.ack_number = tcp.seq_number + tcp.segment_len();
    }
    return make_reply(ip, r);
}

std::optional<SackBlock> TcpSocket::sack_block(SeqNumber ack) const {
    const AssemblerRanges ranges = assembler_.ranges();
    if (ranges.empty()) return std::nullopt;
    const AssemblerRange* chosen = &ranges[0];
    if (local_rx_last_seq_) {
        for (const AssemblerRange& r : ranges) {
            if (ack + r.start <= *local_rx_last_seq_ && *local_rx_last_seq_ < ack + r.end) {
                chosen = &r;
                break;
            }
        }
    }
    return SackBlock{(ack + chosen->start).to_u32(), (ack + chosen->end).to_u32()};
}

TcpReply TcpSocket::ack_reply(const IpRepr& ip, const TcpRepr& tcp) {
    TcpRepr r = reply_base(tcp);
    r.seq_number = remote_last_seq_;
    r.ack_number = rx_ack_number();
    r.window_len = scaled_window();
    remote_last_ack_ = r.ack_number;
    remote_last_win_ = r.window_len;
    if (remote_has_sack_) {
        tcp::lg().debug("sending sACK option with current assembler ranges");
        r.sack_ranges[0] = sack_block(*r.ack_number);
    }
    return make_reply(ip, r);
}

std::optional<TcpReply> TcpSocket::challenge_ack_reply(const InterfaceContext& cx, const IpRepr& ip,
                                                       const TcpRepr& tcp) {
    // At most one per second, so that forged segments cannot turn the socket
    // into an ACK generator.
    if (cx.now < challenge_ack_timer_) return std::nullopt;
    challenge_ack_timer_ = cx.now + kChallengeAckInterval;
    return ack_reply(ip, tcp);
}

}  // namespace brindle

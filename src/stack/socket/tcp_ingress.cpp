// TcpSocket: acceptance of incoming segments, their processing, and the
// replies processing produces (ACK, challenge ACK, RST).
#include <algorithm>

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

bool TcpSocket::accepts(const InterfaceContext&, const IpRepr& ip, const TcpRepr& tcp) const {
    if (state_ == TcpState::Closed) return false;
    // A listener only takes what may open a connection; the interface answers
    // a stray ACK with a reset.
    if (state_ == TcpState::Listen && tcp.ack_number) return false;
    if (tuple_) {
        return ip.dst_addr() == tuple_->local.addr && tcp.dst_port == tuple_->local.port &&
               ip.src_addr() == tuple_->remote.addr && tcp.src_port == tuple_->remote.port;
    }
    if (listen_endpoint_.addr && *listen_endpoint_.addr != ip.dst_addr()) return false;
    return tcp.dst_port != 0 && tcp.dst_port == listen_endpoint_.port;
}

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
        tcp::log().debug("sending sACK option with current assembler ranges");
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

std::optional<TcpReply> TcpSocket::process(InterfaceContext& cx, const IpRepr& ip, const TcpRepr& tcp) {
    auto& lg = tcp::log();
    const Instant now = cx.now;

    // 1. The acknowledgement must lie within what this side has sent.
    if (tcp.control != TcpControl::Rst) {
        if (state_ == TcpState::Listen) {
            // accepts() let no ACK through.
        } else if (state_ == TcpState::SynReceived && tcp.ack_number && *tcp.ack_number != local_seq_no_ + 1) {
            lg.debug("unacceptable ACK in response to SYN|ACK");
            return rst_reply(ip, tcp);
        } else if (!tcp.ack_number) {
            lg.debug("expecting an ACK");
            return std::nullopt;
        } else {
            const std::size_t unacknowledged =
                tx_buffer_.len() + (syn_outstanding() ? 1 : 0) + (fin_outstanding() ? 1 : 0);
            const SeqNumber ack_min = local_seq_no_ + (syn_outstanding() ? 1 : 0);
            const SeqNumber ack_max = local_seq_no_ + unacknowledged;
            const SeqNumber ack = *tcp.ack_number;
            if (ack < ack_min) {
                lg.debug("duplicate ACK ({} not in {}...{})", ack.to_u32(), ack_min.to_u32(), ack_max.to_u32());
                return std::nullopt;
            }
            if (ack > ack_max) {
                lg.debug("unacceptable ACK ({} not in {}...{})", ack.to_u32(), ack_min.to_u32(), ack_max.to_u32());
                return challenge_ack_reply(cx, ip, tcp);
            }
        }
    }

    // 2. The segment must touch the receive window.
    const SeqNumber window_start = rx_ack_number();
    SeqNumber window_end = window_start;
    if (remote_last_ack_) {
        window_end = *remote_last_ack_ + (std::size_t(remote_last_win_) << remote_win_shift_);
        // The SYN|ACK's window field is unscaled but is recorded like any
        // other, so read back through the scale it would claim up to 2^shift
        // times the buffer: never accept more than the space really free.
        window_end = SeqNumber::min(window_end, window_start + rx_buffer_.window());
    }
    const SeqNumber segment_start = tcp.seq_number;
    std::span<const std::uint8_t> payload = state_ == TcpState::Listen ? std::span<const std::uint8_t>() : tcp.payload;
    const SeqNumber segment_end = segment_start + payload.size();
    std::size_t payload_offset = 0;
    std::span<const std::uint8_t> kept;
    if (state_ != TcpState::Listen) {
        bool accepted = false;
        if (!payload.empty()) {
            if (window_start == window_end) {
                lg.debug("non-zero-length segment with zero receive window, will only send an ACK");
            } else if ((window_start <= segment_start && segment_start < window_end) ||
                       (window_start < segment_end && segment_end <= window_end)) {
                accepted = true;
            } else {
                lg.debug(
                    "segment not in receive window ({}..{} not intersecting {}..{}), will send challenge ACK",
                    segment_start.to_u32(), segment_end.to_u32(), window_start.to_u32(), window_end.to_u32());
            }
        } else if (segment_start == window_start - 1) {
            lg.debug("received a keep-alive or window probe packet, will send an ACK");
        } else if (window_start == window_end && segment_start != window_start) {
            lg.debug("zero-length segment not inside zero-length window, will send an ACK.");
        } else if (window_start != window_end && !(window_start <= segment_start && segment_start < window_end)) {
            lg.debug("zero-length segment not inside window, will send an ACK.");
        } else {
            accepted = true;
        }
        if (!accepted) {
            if (state_ == TcpState::TimeWait) timer_.set_for_close(now);
            return challenge_ack_reply(cx, ip, tcp);
        }
        local_rx_last_seq_ = segment_start;
        if (!payload.empty()) {
            const SeqNumber kept_start = SeqNumber::max(segment_start, window_start);
            const SeqNumber kept_end = SeqNumber::min(segment_end, window_end);
            const std::size_t skip = kept_start - segment_start;
            kept = payload.subspan(skip, kept_end - kept_start);
            payload_offset = kept_start - window_start;
        }
    }

    // 3. What the acknowledgement covers.
    std::size_t acked = 0;
    bool ack_of_fin = false;
    bool ack_all = false;
    if (tcp.ack_number && tcp.control != TcpControl::Rst) {
        const SeqNumber ack = *tcp.ack_number;
        const SeqNumber start = local_seq_no_ + (syn_outstanding() ? 1 : 0);
        if (ack >= start) {
            acked = ack - start;
            if (fin_outstanding() && acked == tx_buffer_.len() + 1) {
                acked -= 1;
                ack_of_fin = true;
                lg.trace("received ACK of FIN");
            }
            ack_all = remote_last_seq_ == ack;
        }
        rtte_.on_ack(now, ack);
    }

    // 4. A FIN counts only once everything before it is here.
    TcpControl control = quash_psh(tcp.control);
    if (control == TcpControl::Fin && window_start < segment_start) {
        lg.trace("ignoring FIN because we don't have full data yet. window_start={} segment_start={}",
                 window_start.to_u32(), segment_start.to_u32());
        control = TcpControl::None;
    } else if (control == TcpControl::Fin && kept.size() < payload.size() && segment_end > window_end) {
        // The data in front of this FIN was cut at the window's end; taking
        // the FIN would acknowledge octets that were never stored.
        lg.trace("ignoring FIN because we don't have full data yet. window_start={} segment_start={}",
                 window_start.to_u32(), segment_start.to_u32());
        control = TcpControl::None;
    }

    // 5. State transitions.
    auto unexpected = [&] {
        if (lg.should_log(spdlog::level::debug)) lg.debug("unexpected packet {}", tcp.to_string());
        return std::nullopt;
    };
    switch (control) {
        case TcpControl::Rst:
            if (state_ == TcpState::Listen) return std::nullopt;
            lg.trace("received RST");
            tuple_.reset();
            if (state_ == TcpState::SynReceived && listen_endpoint_.port != 0 && !close_pending_) {
                set_state(TcpState::Listen);
            } else {
                set_state(TcpState::Closed);
            }
            return std::nullopt;
        case TcpControl::Syn:
            if (state_ != TcpState::Listen) return unexpected();
            lg.trace("received SYN");
            if (tcp.max_seg_size) {
                if (*tcp.max_seg_size == 0) {
                    lg.trace("received SYNACK with zero MSS, ignoring");
                    return std::nullopt;
                }
                remote_mss_ = *tcp.max_seg_size;
            }
            tuple_ = TcpTuple{IpEndpoint{ip.dst_addr(), tcp.dst_port}, IpEndpoint{ip.src_addr(), tcp.src_port}};
            local_seq_no_ = SeqNumber::from_u32(cx.rng.rand_u32());
            remote_last_seq_ = local_seq_no_;
            remote_seq_no_ = tcp.seq_number + 1;
            remote_has_sack_ = tcp.sack_permitted;
            remote_win_scale_ = tcp.window_scale;
            // Without the peer's scale neither side scales.
            if (!remote_win_scale_) remote_win_shift_ = 0;
            set_state(TcpState::SynReceived);
            set_timer_idle(now);
            break;
        case TcpControl::None:
            switch (state_) {
                case TcpState::SynReceived:
                    set_state(close_pending_ ? TcpState::FinWait1 : TcpState::Established);
                    close_pending_ = false;
                    set_timer_idle(now);
                    break;
                case TcpState::Established:
                    if (!((timer_.kind() == tcp::Timer::Kind::Retransmit ||
                           timer_.kind() == tcp::Timer::Kind::FastRetransmit) &&
                          !ack_all)) {
                        set_timer_idle(now);
                    }
                    break;
                case TcpState::FinWait1:
                    if (ack_of_fin) set_state(TcpState::FinWait2);
                    if (ack_all) set_timer_idle(now);
                    break;
                case TcpState::FinWait2:
                case TcpState::CloseWait: set_timer_idle(now); break;
                case TcpState::Closing:
                    if (ack_of_fin) {
                        set_state(TcpState::TimeWait);
                        timer_.set_for_close(now);
                    } else {
                        set_timer_idle(now);
                    }
                    break;
                case TcpState::LastAck:
                    if (ack_of_fin) {
                        set_state(TcpState::Closed);
                        tuple_.reset();
                    } else {
                        set_timer_idle(now);
                    }
                    break;
                default: return unexpected();
            }
            break;
        case TcpControl::Fin:
            switch (state_) {
                case TcpState::SynReceived:
                case TcpState::Established:
                    remote_seq_no_ += 1;
                    rx_fin_received_ = true;
                    set_state(close_pending_ ? TcpState::LastAck : TcpState::CloseWait);
                    close_pending_ = false;
                    set_timer_idle(now);
                    break;
                case TcpState::FinWait1:
                    remote_seq_no_ += 1;
                    rx_fin_received_ = true;
                    if (ack_of_fin) {
                        set_state(TcpState::TimeWait);
                        timer_.set_for_close(now);
                    } else {
                        set_state(TcpState::Closing);
                        set_timer_idle(now);
                    }
                    break;
                case TcpState::FinWait2:
                    remote_seq_no_ += 1;
                    rx_fin_received_ = true;
                    set_state(TcpState::TimeWait);
                    timer_.set_for_close(now);
                    break;
                default: return unexpected();
            }
            break;
        case TcpControl::Psh: break;  // quashed above
    }

    // 6. Liveness and the peer's window (a SYN's window is never scaled).
    remote_last_ts_ = now;
    const std::size_t old_win_len = remote_win_len_;
    const std::uint8_t peer_shift = tcp.control == TcpControl::Syn ? 0 : remote_win_scale_.value_or(0);
    remote_win_len_ = std::size_t(tcp.window_len) << peer_shift;

    // 7. Drop what the peer has acknowledged.
    if (acked > 0) {
        lg.trace("tx buffer: dequeueing {} octets (now {})", acked, tx_buffer_.len() - acked);
        tx_buffer_.dequeue_allocated(acked);
    }

    // 8. Duplicate ACKs and the send side's base.
    if (tcp.ack_number) {
        const SeqNumber ack = *tcp.ack_number;
        if (local_rx_last_ack_ == ack && tcp.payload.empty() && ack < remote_last_seq_ &&
            remote_win_len_ == old_win_len) {
            if (local_rx_dup_acks_ < 255) ++local_rx_dup_acks_;
            lg.debug("received duplicate ACK for seq {} (duplicate nr {}{})", ack.to_u32(), local_rx_dup_acks_,
                     local_rx_dup_acks_ == 255 ? "+" : "");
            if (local_rx_dup_acks_ == 3) {
                timer_.set_for_fast_retransmit();
                lg.debug("started fast retransmit");
            }
        } else {
            if (local_rx_dup_acks_ != 0) {
                local_rx_dup_acks_ = 0;
                lg.debug("reset duplicate ACK count");
            }
            local_rx_last_ack_ = ack;
        }
        local_seq_no_ = ack;
        if (remote_last_seq_ < local_seq_no_) remote_last_seq_ = local_seq_no_;
    }

    // 9. Store the payload, in order or ahead of a gap.
    if (kept.empty()) return std::nullopt;
    const bool had_ranges = !assembler_.is_empty();
    const std::optional<std::size_t> contiguous = assembler_.add_then_remove_front(payload_offset, kept.size());
    if (!contiguous) {
        lg.debug("assembler: too many holes to add {} octets at offset {}", kept.size(), payload_offset);
        return std::nullopt;
    }
    lg.trace("rx buffer: receiving {} octets at offset {}", kept.size(), payload_offset);
    rx_buffer_.write_unallocated(payload_offset, kept);
    if (*contiguous > 0) {
        lg.trace("rx buffer: enqueueing {} octets (now {})", *contiguous, rx_buffer_.len() + *contiguous);
        rx_buffer_.enqueue_unallocated(*contiguous);
    }
    const bool has_ranges = !assembler_.is_empty();
    if (has_ranges) lg.trace("assembler: {}", assembler_);

    // 10. Hold the ACK back briefly, unless a lot is unacknowledged.
    if (ack_delay_ && (!remote_last_ack_ || *remote_last_ack_ < rx_ack_number())) {
        switch (ack_delay_timer_.kind()) {
            case tcp::AckDelayTimer::Kind::Idle:
                lg.trace("starting delayed ack timer");
                ack_delay_timer_ = tcp::AckDelayTimer::waiting(now + *ack_delay_);
                break;
            case tcp::AckDelayTimer::Kind::Waiting:
                if (immediate_ack_to_transmit()) {
                    lg.trace("delayed ack timer already started, forcing expiry");
                    ack_delay_timer_ = tcp::AckDelayTimer::immediate();
                } else {
                    lg.trace("waiting until delayed ack timer expires");
                }
                break;
            case tcp::AckDelayTimer::Kind::Immediate:
                lg.trace("delayed ack timer already force-expired");
                break;
        }
    }

    // 11. Out-of-order data, or data that filled a hole, is ACKed at once so
    // the peer learns of the gap (or its end) without waiting.
    if (has_ranges || had_ranges) {
        lg.trace("ACKing incoming segment");
        return ack_reply(ip, tcp);
    }
    return std::nullopt;
}

}  // namespace brindle

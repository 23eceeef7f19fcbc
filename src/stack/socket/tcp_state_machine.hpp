// Step 5 of TcpSocket::process(): the state machine. Its functions are
// inline, defined here for their one caller (tcp_ingress.cpp, the only file
// that includes this), so that the per-segment path pays no call for them.
#pragma once

#include "stack/socket/tcp_log.hpp"
#include "stack/socket/tcp_segment_steps.hpp"
#include "stack/socket/tcp_socket.hpp"

namespace brindle {
namespace tcp {

inline void log_unexpected(const TcpRepr& tcp) {
    auto& lg = tcp::lg();
    if (lg.should_log(spdlog::level::debug)) lg.debug("unexpected packet {}", tcp.to_string());
}

}  // namespace tcp

// 5. The state machine, one function per control flag. A segment that no
// state expects ends its processing here, unanswered.
TcpSocket::Verdict TcpSocket::change_state(InterfaceContext& cx, const IpRepr& ip, const TcpRepr& tcp,
                                           TcpControl control, const AckCoverage& covered) {
    switch (control) {
        case TcpControl::Rst: return on_rst();
        case TcpControl::Syn: return on_syn(cx, ip, tcp);
        case TcpControl::None: return on_plain_segment(cx.now, tcp, covered);
        case TcpControl::Fin: return on_fin(cx.now, tcp, covered);
        case TcpControl::Psh: break;  // quashed by step 4
    }
    return Verdict::Proceed;
}

// A reset ends the connection. A half-open one returns to listening, so that
// the socket takes the next SYN, unless the owner already asked to close.
TcpSocket::Verdict TcpSocket::on_rst() {
    if (state_ == TcpState::Listen) return Verdict::Drop;
    tcp::lg().trace("received RST");
    tuple_.reset();
    if (state_ == TcpState::SynReceived && listen_endpoint_.port != 0 && !close_pending_) {
        set_state(TcpState::Listen);
    } else {
        set_state(TcpState::Closed);
    }
    return Verdict::Drop;
}

// A SYN opens the connection from Listen: it fixes the tuple, our initial
// sequence number and what the peer offers (MSS, SACK, window scale).
TcpSocket::Verdict TcpSocket::on_syn(InterfaceContext& cx, const IpRepr& ip, const TcpRepr& tcp) {
    if (state_ != TcpState::Listen) {
        tcp::log_unexpected(tcp);
        return Verdict::Drop;
    }
    auto& lg = tcp::lg();
    lg.trace("received SYN");
    if (tcp.max_seg_size) {
        // No segment could ever carry data to such a peer.
        if (*tcp.max_seg_size == 0) {
            lg.trace("received SYNACK with zero MSS, ignoring");
            return Verdict::Drop;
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
    set_timer_idle(cx.now);
    return Verdict::Proceed;
}

// A segment with no control flag: its ACK ends the handshake or our FIN's
// wait, and any traffic restarts the idle timer, except that a running
// retransmission keeps its timer until everything sent is acknowledged.
TcpSocket::Verdict TcpSocket::on_plain_segment(Instant now, const TcpRepr& tcp, const AckCoverage& covered) {
    switch (state_) {
        case TcpState::SynReceived:
            set_state(close_pending_ ? TcpState::FinWait1 : TcpState::Established);
            close_pending_ = false;
            set_timer_idle(now);
            break;
        case TcpState::Established:
            if (!((timer_.kind() == tcp::Timer::Kind::Retransmit ||
                   timer_.kind() == tcp::Timer::Kind::FastRetransmit) &&
                  !covered.all)) {
                set_timer_idle(now);
            }
            break;
        case TcpState::FinWait1:
            if (covered.of_fin) set_state(TcpState::FinWait2);
            if (covered.all) set_timer_idle(now);
            break;
        case TcpState::FinWait2:
        case TcpState::CloseWait: set_timer_idle(now); break;
        case TcpState::Closing:
            if (covered.of_fin) {
                set_state(TcpState::TimeWait);
                timer_.set_for_close(now);
            } else {
                set_timer_idle(now);
            }
            break;
        case TcpState::LastAck:
            if (covered.of_fin) {
                set_state(TcpState::Closed);
                tuple_.reset();
            } else {
                set_timer_idle(now);
            }
            break;
        default: tcp::log_unexpected(tcp); return Verdict::Drop;
    }
    return Verdict::Proceed;
}

// The peer's FIN (in order, step 4): it takes one sequence number, and the
// state moves towards closing; where our own FIN is acknowledged in the same
// segment, straight to TIME-WAIT.
TcpSocket::Verdict TcpSocket::on_fin(Instant now, const TcpRepr& tcp, const AckCoverage& covered) {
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
            if (covered.of_fin) {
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
        default: tcp::log_unexpected(tcp); return Verdict::Drop;
    }
    return Verdict::Proceed;
}

}  // namespace brindle

// TcpSocket: the sending half. Whether a segment goes out at this poll, what
// it carries, the bookkeeping after it left, the timers that make it go out
// (retransmission, keep-alive, delayed ACK, TIME-WAIT, inactivity) and when
// the socket next wants to be polled.
#include <algorithm>
#include <array>

#include "stack/socket/tcp_log.hpp"
#include "stack/socket/tcp_socket.hpp"

namespace brindle {
namespace {

constexpr std::uint8_t kHopLimit = 64;
constexpr std::size_t kMaxWindowField = 65535;
// The single octet of a keep-alive (RFC 1122 allows one garbage octet so
// that peers which ignore empty segments still answer).
constexpr std::array<std::uint8_t, 1> kKeepAliveOctet{0};

std::string_view sending_text(TcpControl c) {
    switch (c) {
        case TcpControl::Syn: return "SYN|ACK";
        case TcpControl::Fin: return "FIN|ACK";
        case TcpControl::Rst: return "RST|ACK";
        case TcpControl::Psh: return "PSH|ACK";
        case TcpControl::None: return "ACK";
    }
    return "<unreachable>";
}

}  // namespace

std::uint16_t TcpSocket::scaled_window() const {
    return std::uint16_t(std::min(rx_buffer_.window() >> remote_win_shift_, kMaxWindowField));
}

bool TcpSocket::ack_to_transmit() const { return remote_last_ack_ && *remote_last_ack_ < rx_ack_number(); }

bool TcpSocket::immediate_ack_to_transmit() const {
    return remote_last_ack_ && *remote_last_ack_ + remote_mss_ < rx_ack_number();
}

bool TcpSocket::window_to_update() const {
    switch (state_) {
        case TcpState::SynReceived:
        case TcpState::Established:
        case TcpState::FinWait1:
        case TcpState::FinWait2: break;
        default: return false;
    }
    if (!remote_last_ack_) return false;
    const SeqNumber last_edge = *remote_last_ack_ + (std::size_t(remote_last_win_) << remote_win_shift_);
    const std::size_t still_open = std::min((last_edge - rx_ack_number()) >> remote_win_shift_, kMaxWindowField);
    const std::size_t now_open = scaled_window();
    return now_open != 0 && now_open / 2 >= still_open;
}

bool TcpSocket::seq_to_transmit(const InterfaceContext& cx) const {
    const std::size_t effective_mss = std::min(local_mss(cx), remote_mss_);
    if (remote_last_seq_ == local_seq_no_ && state_ == TcpState::SynReceived) return true;  // the SYN|ACK
    const std::size_t max_send =
        (local_seq_no_ + std::min(tx_buffer_.len(), remote_win_len_)) - remote_last_seq_;
    const bool can_send = max_send > 0;
    if (fin_outstanding()) {
        return can_send || remote_last_seq_ == local_seq_no_ + tx_buffer_.len();
    }
    // Nagle: while data is in flight, hold back anything short of a full
    // segment so that small writes coalesce.
    if (nagle_ && remote_last_seq_ != local_seq_no_ && max_send < effective_mss) return false;
    return can_send;
}

std::span<const std::uint8_t> TcpSocket::next_payload(const InterfaceContext& cx) const {
    const std::size_t offset = remote_last_seq_ - local_seq_no_;
    const std::size_t room = (local_seq_no_ + remote_win_len_) - remote_last_seq_;
    const std::size_t mss = tx_segment_size(cx);
    std::size_t size = std::min(room, mss);
    if (const std::size_t longest = offload_payload(cx); longest > mss && mss > 0) {
        // One segment for the device to cut, standing for the segments that
        // would go out one per dispatch. Nagle would hold back a last short
        // one while the others are in flight (unless a FIN follows it), so
        // the cut leaves it for later too.
        size = std::min(room, longest);
        if (nagle_ && !fin_outstanding() && size > mss) {
            const std::size_t queued = tx_buffer_.len() - std::min(offset, tx_buffer_.len());
            if (std::min(size, queued) > mss) size = std::min(size, queued) / mss * mss;
        }
    }
    return tx_buffer_.get_allocated(offset, size);
}

// Lets the socket send at most one segment: its timers first, then whether
// anything is due, the segment for the state, and the bookkeeping once it is
// out.
bool TcpSocket::dispatch(InterfaceContext& cx, const TcpEmit& emit) {
    if (!tuple_) return true;
    const Instant now = cx.now;
    if (!remote_last_ts_) remote_last_ts_ = now;

    run_send_timers(cx);
    if (!segment_due(cx)) return true;

    TcpRepr repr;
    if (!fill_segment(cx, repr)) return true;
    const bool is_keep_alive = make_keep_alive(now, repr);
    if (repr.control == TcpControl::Syn) repr.max_seg_size = std::uint16_t(std::min<std::size_t>(local_mss(cx), 65535));

    const IpRepr ip = IpRepr::make(tuple_->local.addr, tuple_->remote.addr, IpProtocol::Tcp, repr.buffer_len(), kHopLimit);
    if (!emit(ip, repr)) return false;
    record_sent(cx, repr, is_keep_alive);
    return true;
}

// The inactivity timeout aborts the connection; with nothing else to send,
// an expired retransmission timer sends everything unacknowledged again.
void TcpSocket::run_send_timers(const InterfaceContext& cx) {
    auto& lg = tcp::lg();
    const Instant now = cx.now;
    if (timeout_ && now >= *remote_last_ts_ + *timeout_) {
        lg.debug("timeout exceeded");
        set_state(TcpState::Closed);
    } else if (!seq_to_transmit(cx)) {
        if (const std::optional<Duration> late = timer_.should_retransmit(now)) {
            lg.debug("retransmitting at t+{}", *late);
            // Go-back-N: everything unacknowledged goes out again.
            remote_last_seq_ = local_seq_no_;
            set_timer_idle(now);
            rtte_.on_retransmit();
        }
    }
}

// Whether a segment goes out at this poll, and why. An expired TIME-WAIT
// ends the connection here instead, sending nothing.
bool TcpSocket::segment_due(const InterfaceContext& cx) {
    auto& lg = tcp::lg();
    const Instant now = cx.now;
    if (seq_to_transmit(cx)) {
        lg.trace("outgoing segment will send data or flags");
    } else if (ack_to_transmit() && ack_delay_timer_.expired(now)) {
        lg.trace("outgoing segment will acknowledge");
    } else if (window_to_update()) {
        lg.trace("outgoing segment will update window");
    } else if (state_ == TcpState::Closed) {
        lg.trace("outgoing segment will abort connection");
    } else if (timer_.should_keep_alive(now)) {
        lg.trace("keep-alive timer expired");
    } else if (timer_.should_close(now)) {
        lg.trace("TIME-WAIT timer expired");
        reset();
        return false;
    } else {
        return false;
    }
    return true;
}

// The segment the state sends: a RST once aborted, the SYN|ACK during the
// handshake, else data from the send buffer with the FIN or PSH its end
// carries. False in the states that send nothing.
bool TcpSocket::fill_segment(const InterfaceContext& cx, TcpRepr& repr) const {
    repr.src_port = tuple_->local.port;
    repr.dst_port = tuple_->remote.port;
    repr.seq_number = remote_last_seq_;
    repr.ack_number = rx_ack_number();
    repr.window_len = scaled_window();

    switch (state_) {
        case TcpState::Closed: repr.control = TcpControl::Rst; break;
        case TcpState::Listen:
        case TcpState::SynSent: return false;
        case TcpState::SynReceived:
            repr.control = TcpControl::Syn;
            // A SYN's window is never scaled.
            repr.window_len = std::uint16_t(std::min(rx_buffer_.window(), kMaxWindowField));
            repr.sack_permitted = remote_has_sack_;
            if (remote_win_scale_) repr.window_scale = remote_win_shift_;
            break;
        case TcpState::Established:
        case TcpState::FinWait1:
        case TcpState::Closing:
        case TcpState::CloseWait:
        case TcpState::LastAck: {
            const std::size_t offset = remote_last_seq_ - local_seq_no_;
            repr.payload = next_payload(cx);
            if (offset + repr.payload.size() == tx_buffer_.len()) {
                if (fin_outstanding()) {
                    repr.control = TcpControl::Fin;
                } else if (!repr.payload.empty()) {
                    repr.control = TcpControl::Psh;
                }
            }
            break;
        }
        case TcpState::FinWait2:
        case TcpState::TimeWait: break;
    }
    return true;
}

// A due keep-alive turns an empty segment into one that repeats the octet
// before the window, which the peer must answer; true when it did.
bool TcpSocket::make_keep_alive(Instant now, TcpRepr& repr) const {
    auto& lg = tcp::lg();
    if (timer_.should_keep_alive(now) && repr.payload.empty() &&
        (repr.control == TcpControl::None || repr.control == TcpControl::Psh)) {
        repr.seq_number = repr.seq_number - 1;
        repr.payload = kKeepAliveOctet;
        lg.trace("sending a keep-alive");
        return true;
    }
    if (!repr.payload.empty()) {
        lg.trace("tx buffer: sending {} octets at offset {}", repr.payload.size(), remote_last_seq_ - local_seq_no_);
    }
    if (repr.control != TcpControl::None || repr.payload.empty()) lg.trace("sending {}", sending_text(repr.control));
    return false;
}

// The segment is out: it carried the acknowledgement, so no delayed ACK is
// owed any more; what it sent is now in flight (a keep-alive sends nothing
// new).
void TcpSocket::record_sent(const InterfaceContext& cx, const TcpRepr& repr, bool is_keep_alive) {
    auto& lg = tcp::lg();
    const Instant now = cx.now;
    timer_.rewind_keep_alive(now, keep_alive_);
    switch (ack_delay_timer_.kind()) {
        case tcp::AckDelayTimer::Kind::Waiting: lg.trace("stop delayed ack timer"); break;
        case tcp::AckDelayTimer::Kind::Immediate: lg.trace("stop delayed ack timer (was force-expired)"); break;
        case tcp::AckDelayTimer::Kind::Idle: break;
    }
    ack_delay_timer_ = tcp::AckDelayTimer();
    if (is_keep_alive) return;

    remote_last_seq_ = repr.seq_number + repr.segment_len();
    remote_last_ack_ = repr.ack_number;
    remote_last_win_ = repr.window_len;
    if (repr.segment_len() > 0) {
        rtte_.on_send(now, remote_last_seq_);
        if (!seq_to_transmit(cx)) timer_.set_for_retransmit(now, rtte_.retransmission_timeout());
    }
    // One RST per abort.
    if (state_ == TcpState::Closed) tuple_.reset();
}

PollAt TcpSocket::poll_at(const InterfaceContext& cx) const {
    if (!tuple_) return PollAt::ingress();
    if (!remote_last_ts_ || state_ == TcpState::Closed) return PollAt::now();
    if (seq_to_transmit(cx) || window_to_update()) return PollAt::now();

    const PollAt timer_at = timer_.poll_at();
    const PollAt timeout_at = timeout_ ? PollAt::time(*remote_last_ts_ + *timeout_) : PollAt::ingress();
    PollAt delayed_ack_at = PollAt::ingress();
    if (ack_to_transmit()) {
        delayed_ack_at = ack_delay_timer_.kind() == tcp::AckDelayTimer::Kind::Waiting
                             ? PollAt::time(ack_delay_timer_.deadline())
                             : PollAt::now();
    }
    return std::min({timer_at, timeout_at, delayed_ack_at});
}

}  // namespace brindle

// TcpSocket: acceptance of incoming segments and their processing; the
// replies processing produces are built in tcp_reply.cpp.
//
// process() runs a segment through numbered steps, one function each, in
// the order of this file: acceptability (1-2), what the segment means (3-4),
// the state machine (5, tcp_state_machine.hpp), the send side (6-8), the
// receive side (9-11).
#include <algorithm>

#include "stack/socket/tcp_log.hpp"
#include "stack/socket/tcp_segment_steps.hpp"
#include "stack/socket/tcp_socket.hpp"
#include "stack/socket/tcp_state_machine.hpp"

namespace brindle {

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

// The steps run in this order and each may end the segment's processing;
// what one step leaves behind (the window cut, the ACK's coverage, the
// peer's old window) is handed to the later steps that need it.
std::optional<TcpReply> TcpSocket::process(InterfaceContext& cx, const IpRepr& ip, const TcpRepr& tcp) {
    const Instant now = cx.now;
    if (const Verdict v = check_ack(tcp); v != Verdict::Proceed) return answer(v, cx, ip, tcp);  // 1
    SegmentCut cut;
    if (const Verdict v = cut_to_window(now, tcp, cut); v != Verdict::Proceed) return answer(v, cx, ip, tcp);  // 2
    const AckCoverage covered = ack_coverage(now, tcp);  // 3
    const TcpControl control = control_in_order(tcp, cut);  // 4
    if (const Verdict v = change_state(cx, ip, tcp, control, covered); v != Verdict::Proceed) {  // 5
        return answer(v, cx, ip, tcp);
    }
    const std::size_t old_win_len = record_peer_window(now, tcp);  // 6
    dequeue_acked(covered.acked);  // 7
    advance_send_base(tcp, old_win_len);  // 8
    const Stored stored = store_payload(cut);  // 9
    if (stored == Stored::Nothing) return std::nullopt;
    schedule_ack(cx, cut.kept.size());  // 10
    // 11. Out-of-order data, or data that filled a hole, is ACKed at once so
    // the peer learns of the gap (or its end) without waiting.
    if (stored == Stored::AroundGap) {
        tcp::lg().trace("ACKing incoming segment");
        return ack_reply(ip, tcp);
    }
    return std::nullopt;
}

// Builds the reply a step decided on.
std::optional<TcpReply> TcpSocket::answer(Verdict verdict, const InterfaceContext& cx, const IpRepr& ip,
                                          const TcpRepr& tcp) {
    switch (verdict) {
        case Verdict::Reset: return rst_reply(ip, tcp);
        case Verdict::Challenge: return challenge_ack_reply(cx, ip, tcp);
        case Verdict::Proceed:
        case Verdict::Drop: break;
    }
    return std::nullopt;
}

// 1. The acknowledgement must lie within what this side has sent: below it
// is an old duplicate, above it acknowledges octets that never left (a
// confused or forging peer, answered with a challenge ACK). A RST is judged
// by its sequence number alone (step 2); accepts() let no ACK through to a
// listener.
TcpSocket::Verdict TcpSocket::check_ack(const TcpRepr& tcp) const {
    if (tcp.control == TcpControl::Rst || state_ == TcpState::Listen) return Verdict::Proceed;
    if (state_ == TcpState::SynReceived && tcp.ack_number && *tcp.ack_number != local_seq_no_ + 1) {
        tcp::lg().debug("unacceptable ACK in response to SYN|ACK");
        return Verdict::Reset;
    }
    if (!tcp.ack_number) {
        tcp::lg().debug("expecting an ACK");
        return Verdict::Drop;
    }
    const std::size_t unacknowledged = tx_buffer_.len() + (syn_outstanding() ? 1 : 0) + (fin_outstanding() ? 1 : 0);
    const SeqNumber ack_min = local_seq_no_ + (syn_outstanding() ? 1 : 0);
    const SeqNumber ack_max = local_seq_no_ + unacknowledged;
    const SeqNumber ack = *tcp.ack_number;
    if (ack < ack_min) {
        tcp::lg().debug("duplicate ACK ({} not in {}...{})", ack.to_u32(), ack_min.to_u32(), ack_max.to_u32());
        return Verdict::Drop;
    }
    if (ack > ack_max) {
        tcp::lg().debug("unacceptable ACK ({} not in {}...{})", ack.to_u32(), ack_min.to_u32(), ack_max.to_u32());
        return Verdict::Challenge;
    }
    return Verdict::Proceed;
}

// 2. The segment must touch the receive window; one that does not is
// answered with a challenge ACK, which tells a lost peer where the window
// is and a blind forger nothing. Fills `cut` with the window and the part of
// the payload inside it (a listener's cut only describes the SYN).
TcpSocket::Verdict TcpSocket::cut_to_window(Instant now, const TcpRepr& tcp, SegmentCut& cut) {
    cut.window_start = rx_ack_number();
    cut.window_end = cut.window_start;
    if (remote_last_ack_) {
        cut.window_end = *remote_last_ack_ + (std::size_t(remote_last_win_) << remote_win_shift_);
        // The SYN|ACK's window field is unscaled but is recorded like any
        // other, so read back through the scale it would claim up to 2^shift
        // times the buffer: never accept more than the space really free.
        cut.window_end = SeqNumber::min(cut.window_end, cut.window_start + rx_buffer_.window());
    }
    cut.segment_start = tcp.seq_number;
    cut.payload = state_ == TcpState::Listen ? std::span<const std::uint8_t>() : tcp.payload;
    cut.segment_end = cut.segment_start + cut.payload.size();
    if (state_ == TcpState::Listen) return Verdict::Proceed;
    if (!in_window(cut)) {
        if (state_ == TcpState::TimeWait) timer_.set_for_close(now);
        return Verdict::Challenge;
    }
    // A reset counts only at exactly the next expected octet: anywhere else
    // in the window a blind forger would need only a window's worth of
    // guesses to end the flow. The challenge ACK lets a real peer, which
    // lost track of the connection, send its reset again at the right place.
    if (tcp.control == TcpControl::Rst && cut.segment_start != cut.window_start) {
        tcp::lg().debug("RST not at the next expected sequence number ({} != {}), will send challenge ACK",
                         cut.segment_start.to_u32(), cut.window_start.to_u32());
        return Verdict::Challenge;
    }
    local_rx_last_seq_ = cut.segment_start;
    if (!cut.payload.empty()) {
        const SeqNumber kept_start = SeqNumber::max(cut.segment_start, cut.window_start);
        const SeqNumber kept_end = SeqNumber::min(cut.segment_end, cut.window_end);
        const std::size_t skip = kept_start - cut.segment_start;
        cut.kept = cut.payload.subspan(skip, kept_end - kept_start);
        cut.offset = kept_start - cut.window_start;
    }
    return Verdict::Proceed;
}

// The acceptance test of step 2 (RFC 9293's four cases): data must overlap
// the window, an empty segment must sit inside it (or at its start when it
// is closed). A keep-alive (one octet before the window) is refused on
// purpose: the challenge ACK is its answer.
bool TcpSocket::in_window(const SegmentCut& cut) {
    const SeqNumber window_start = cut.window_start;
    const SeqNumber window_end = cut.window_end;
    const SeqNumber segment_start = cut.segment_start;
    const SeqNumber segment_end = cut.segment_end;
    if (!cut.payload.empty()) {
        if (window_start == window_end) {
            tcp::lg().debug("non-zero-length segment with zero receive window, will only send an ACK");
            return false;
        }
        if ((window_start <= segment_start && segment_start < window_end) ||
            (window_start < segment_end && segment_end <= window_end)) {
            return true;
        }
        tcp::lg().debug(
            "segment not in receive window ({}..{} not intersecting {}..{}), will send challenge ACK",
            segment_start.to_u32(), segment_end.to_u32(), window_start.to_u32(), window_end.to_u32());
        return false;
    }
    if (segment_start == window_start - 1) {
        tcp::lg().debug("received a keep-alive or window probe packet, will send an ACK");
        return false;
    }
    if (window_start == window_end && segment_start != window_start) {
        tcp::lg().debug("zero-length segment not inside zero-length window, will send an ACK.");
        return false;
    }
    if (window_start != window_end && !(window_start <= segment_start && segment_start < window_end)) {
        tcp::lg().debug("zero-length segment not inside window, will send an ACK.");
        return false;
    }
    return true;
}

// 3. How many octets of the send buffer the acknowledgement covers, and
// whether it covers our FIN too (which occupies a sequence number but no
// buffer octet). Every acceptable ACK also feeds the round-trip estimate.
TcpSocket::AckCoverage TcpSocket::ack_coverage(Instant now, const TcpRepr& tcp) {
    AckCoverage covered;
    if (!tcp.ack_number || tcp.control == TcpControl::Rst) return covered;
    const SeqNumber ack = *tcp.ack_number;
    const SeqNumber start = local_seq_no_ + (syn_outstanding() ? 1 : 0);
    if (ack >= start) {
        covered.acked = ack - start;
        if (fin_outstanding() && covered.acked == tx_buffer_.len() + 1) {
            covered.acked -= 1;
            covered.of_fin = true;
            tcp::lg().trace("received ACK of FIN");
        }
        covered.all = remote_last_seq_ == ack;
    }
    rtte_.on_ack(now, ack);
    return covered;
}

// 4. The control flag the state machine acts on. A FIN counts only once
// everything before it is here: taking it ahead of a hole, or behind data
// the window cut short, would acknowledge octets that were never stored.
// PSH means nothing to a receiver that delivers at once.
TcpControl TcpSocket::control_in_order(const TcpRepr& tcp, const SegmentCut& cut) {
    const TcpControl control = quash_psh(tcp.control);
    if (control != TcpControl::Fin) return control;
    const bool ahead_of_hole = cut.window_start < cut.segment_start;
    // The data in front of this FIN was cut at the window's end.
    const bool data_cut = cut.kept.size() < cut.payload.size() && cut.segment_end > cut.window_end;
    if (!ahead_of_hole && !data_cut) return control;
    tcp::lg().trace("ignoring FIN because we don't have full data yet. window_start={} segment_start={}",
                     cut.window_start.to_u32(), cut.segment_start.to_u32());
    return TcpControl::None;
}

// 6. Any accepted segment shows the peer alive (the inactivity timeout
// counts from here) and carries its current window; a SYN's window field is
// never scaled. Returns the window before, for the duplicate-ACK test.
std::size_t TcpSocket::record_peer_window(Instant now, const TcpRepr& tcp) {
    remote_last_ts_ = now;
    const std::size_t old_win_len = remote_win_len_;
    const std::uint8_t peer_shift = tcp.control == TcpControl::Syn ? 0 : remote_win_scale_.value_or(0);
    remote_win_len_ = std::size_t(tcp.window_len) << peer_shift;
    return old_win_len;
}

// 7. Octets the peer has acknowledged will never be sent again.
void TcpSocket::dequeue_acked(std::size_t acked) {
    if (acked == 0) return;
    tcp::lg().trace("tx buffer: dequeueing {} octets (now {})", acked, tx_buffer_.len() - acked);
    tx_buffer_.dequeue_allocated(acked);
    tx_buffer_.after_drain();
}

// 8. The send side's base moves to the acknowledgement. The same ACK again,
// with no data, no window change and data still outstanding, is a duplicate:
// the third one in a row means a segment was lost, and fast retransmit
// resends it without waiting for the timer.
void TcpSocket::advance_send_base(const TcpRepr& tcp, std::size_t old_win_len) {
    if (!tcp.ack_number) return;
    const SeqNumber ack = *tcp.ack_number;
    if (local_rx_last_ack_ == ack && tcp.payload.empty() && ack < remote_last_seq_ && remote_win_len_ == old_win_len) {
        if (local_rx_dup_acks_ < 255) ++local_rx_dup_acks_;
        auto& lg = tcp::lg();
        lg.debug("received duplicate ACK for seq {} (duplicate nr {}{})", ack.to_u32(), local_rx_dup_acks_,
                 local_rx_dup_acks_ == 255 ? "+" : "");
        if (local_rx_dup_acks_ == 3) {
            timer_.set_for_fast_retransmit();
            lg.debug("started fast retransmit");
        }
    } else {
        if (local_rx_dup_acks_ != 0) {
            local_rx_dup_acks_ = 0;
            tcp::lg().debug("reset duplicate ACK count");
        }
        local_rx_last_ack_ = ack;
    }
    local_seq_no_ = ack;
    if (remote_last_seq_ < local_seq_no_) remote_last_seq_ = local_seq_no_;
}

// 9. Stores the kept payload where it belongs in the receive ring: data at
// the front becomes readable at once (with whatever the assembler held right
// behind it), data ahead of a hole waits in the ring, its range noted by the
// assembler.
TcpSocket::Stored TcpSocket::store_payload(const SegmentCut& cut) {
    if (cut.kept.empty()) return Stored::Nothing;
    auto& lg = tcp::lg();
    const bool had_ranges = !assembler_.is_empty();
    const std::optional<std::size_t> contiguous = assembler_.add_then_remove_front(cut.offset, cut.kept.size());
    if (!contiguous) {
        lg.debug("assembler: too many holes to add {} octets at offset {}", cut.kept.size(), cut.offset);
        return Stored::Nothing;
    }
    lg.trace("rx buffer: receiving {} octets at offset {}", cut.kept.size(), cut.offset);
    rx_buffer_.write_unallocated(cut.offset, cut.kept);
    if (*contiguous > 0) {
        lg.trace("rx buffer: enqueueing {} octets (now {})", *contiguous, rx_buffer_.len() + *contiguous);
        rx_buffer_.enqueue_unallocated(*contiguous);
    }
    const bool has_ranges = !assembler_.is_empty();
    if (has_ranges) lg.trace("assembler: {}", assembler_);
    return has_ranges || had_ranges ? Stored::AroundGap : Stored::InOrder;
}

// 10. Holds the ACK for new data back briefly, so that it can ride on the
// answer or cover the next segment too, unless more than one MSS is already
// unacknowledged. A segment longer than the MSS this side announced (only a
// device's offload hands such over) stands for several: it is acknowledged
// at once, as the second of two would be.
void TcpSocket::schedule_ack(const InterfaceContext& cx, std::size_t stored) {
    if (!ack_delay_) return;
    const Instant now = cx.now;
    // Nothing new since the last ACK that left.
    if (remote_last_ack_ && *remote_last_ack_ >= rx_ack_number()) return;
    auto& lg = tcp::lg();
    switch (ack_delay_timer_.kind()) {
        case tcp::AckDelayTimer::Kind::Idle:
            if (stored > local_mss(cx) && immediate_ack_to_transmit()) {
                lg.trace("segment longer than the MSS, acknowledging at once");
                ack_delay_timer_ = tcp::AckDelayTimer::immediate();
                break;
            }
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

}  // namespace brindle

// TcpSocket: one TCP connection of the stack, opened passively only.
//
// Owner's side (the stack adapter):
//   TcpSocket sock(RingBuffer<uint8_t>(327660), RingBuffer<uint8_t>(327660));
//   sock.set_keep_alive(Duration::from_secs(28));
//   sock.set_timeout(Duration::from_secs(7200));
//   if (auto r = sock.listen(syn_destination); !r) ... r.error() ...
//   ... each loop pass: recv_slice / send_slice / close / abort, and drop the
//   socket once state() is Closed.
//
// Interface's side, one call after the other on the stack's task:
//   accepts(cx, ip, tcp)   does this socket own the incoming segment? The
//                          first socket (in slot order) that says yes gets it.
//   process(cx, ip, tcp)   feeds it the segment; may answer with a reply
//                          (ACK, challenge ACK or RST) that the interface
//                          emits at once.
//   rst_reply(ip, tcp)     the reset the interface sends for a segment no
//                          socket accepted (not for RST segments).
//   dispatch(cx, emit)     lets the socket send at most one segment: it calls
//                          emit(ip, tcp) at most once; emit returns false when
//                          the device has no room or emission failed, and
//                          then the socket changes nothing and dispatch
//                          returns false (the same segment is built again at
//                          the next poll).
//   poll_at(cx)            when the socket next needs dispatch: Now, a Time,
//                          or Ingress (only a packet can give it work).
// The IpRepr/TcpRepr pair handed to emit (and a reply's payload) borrows the
// socket's send buffer; it is valid only during the call.
//
// No congestion control: the amount in flight is bounded by the peer's
// window only. Retransmission is go-back-N from the oldest unacknowledged
// octet. TCP timestamps are never sent; received ones are ignored.
//
// On a device with TCP offloads (InterfaceContext::tcp_offload_packet) a
// data segment may carry many MSS worth: the device cuts it at
// tx_segment_size(), and the socket books it as the segments it becomes
// (sequence numbers, timers; FIN and PSH belong to the last one). Received
// segments may likewise be longer than the MSS announced.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "stack/common/interface_context.hpp"
#include "stack/common/poll_at.hpp"
#include "stack/socket/tcp_error.hpp"
#include "stack/socket/tcp_rtt.hpp"
#include "stack/socket/tcp_state.hpp"
#include "stack/socket/tcp_timer.hpp"
#include "stack/storage/assembler.hpp"
#include "stack/storage/ring_buffer.hpp"
#include "stack/time.hpp"
#include "stack/wire/ip_endpoint.hpp"
#include "stack/wire/ip_repr.hpp"
#include "stack/wire/tcp.hpp"

namespace brindle {

using SocketBuffer = RingBuffer<std::uint8_t>;

// The two ends of a connection, as seen from this stack.
struct TcpTuple {
    IpEndpoint local;
    IpEndpoint remote;
    bool operator==(const TcpTuple&) const = default;
};

// A segment the socket wants sent in answer to one it processed.
struct TcpReply {
    IpRepr ip;
    TcpRepr tcp;
};

// Hands one outgoing segment to the device; false when it could not.
using TcpEmit = std::function<bool(const IpRepr&, const TcpRepr&)>;

class TcpSocket {
public:
    // Largest receive buffer: the window scale cannot describe more.
    static constexpr std::size_t kMaxRxCapacity = std::size_t(1) << 30;
    static constexpr std::size_t kDefaultMss = 536;
    static constexpr Duration kDefaultAckDelay = Duration::from_millis(10);

    // A receive capacity above 1 GiB throws StackPanic.
    TcpSocket(SocketBuffer rx_buffer, SocketBuffer tx_buffer);

    TcpSocket(TcpSocket&&) = default;
    TcpSocket& operator=(TcpSocket&&) = default;

    // ---- settings -----------------------------------------------------
    // Keep-alive interval (none: off). Turning it on while the connection is
    // idle makes the first keep-alive due at once.
    void set_keep_alive(std::optional<Duration> interval);
    std::optional<Duration> keep_alive() const { return keep_alive_; }
    // Inactivity limit: the connection is aborted when nothing arrived for
    // this long (none: never).
    void set_timeout(std::optional<Duration> timeout) { timeout_ = timeout; }
    std::optional<Duration> timeout() const { return timeout_; }
    // Nagle's algorithm (on by default).
    void set_nagle_enabled(bool on) { nagle_ = on; }
    bool nagle_enabled() const { return nagle_; }
    // Delayed ACK (10 ms by default; none: ACK at the next dispatch).
    void set_ack_delay(std::optional<Duration> delay) { ack_delay_ = delay; }
    std::optional<Duration> ack_delay() const { return ack_delay_; }

    // ---- lifecycle ----------------------------------------------------
    // Waits for a connection on `endpoint` (no address: any own address).
    ListenResult listen(const IpListenEndpoint& endpoint);
    // Closes the sending direction: the FIN follows the queued data. During
    // the handshake the close waits for its end (our SYN must be
    // acknowledged before a FIN can follow it).
    void close();
    // Drops the connection; the next dispatch sends one RST|ACK.
    void abort();

    // ---- queries ------------------------------------------------------
    TcpState state() const { return state_; }
    bool is_listening() const { return state_ == TcpState::Listen; }
    // Any state but Closed and TimeWait.
    bool is_open() const { return state_ != TcpState::Closed && state_ != TcpState::TimeWait; }
    bool may_recv() const;
    bool can_recv() const { return !rx_buffer_.is_empty(); }
    bool may_send() const { return state_ == TcpState::Established || state_ == TcpState::CloseWait; }
    bool can_send() const { return may_send() && !tx_buffer_.is_full(); }
    std::size_t recv_queue() const { return rx_buffer_.len(); }
    std::size_t send_queue() const { return tx_buffer_.len(); }
    std::size_t recv_capacity() const { return rx_buffer_.capacity(); }
    std::size_t send_capacity() const { return tx_buffer_.capacity(); }
    // Gives the send buffer another capacity, keeping what it holds in
    // order (its storage then matches what the connection may hold); false,
    // with nothing changed, when it holds more than `capacity`.
    bool set_send_capacity(std::size_t capacity);
    const IpListenEndpoint& listen_endpoint() const { return listen_endpoint_; }
    std::optional<IpEndpoint> local_endpoint() const;
    std::optional<IpEndpoint> remote_endpoint() const;
    const std::optional<TcpTuple>& tuple() const { return tuple_; }

    // ---- data ---------------------------------------------------------
    // Moves received octets into `out`: only the contiguous front of the
    // receive ring, so fewer than available when it wraps. Returns the count.
    std::size_t recv_slice(std::span<std::uint8_t> out);
    // Queues octets to send: only the contiguous free part of the send
    // ring, so fewer than given when it wraps or fills. InvalidState unless
    // may_send().
    SendResult send_slice(std::span<const std::uint8_t> data);
    // Gives back the arrays of the rings that hold nothing now. The rings
    // keep their arrays when they run empty, so that a busy connection
    // allocates nothing per refill; the owner calls this once the connection
    // has been idle for a while.
    void release_idle_buffers();

    // ---- interface side -------------------------------------------------
    bool accepts(const InterfaceContext& cx, const IpRepr& ip, const TcpRepr& tcp) const;
    std::optional<TcpReply> process(InterfaceContext& cx, const IpRepr& ip, const TcpRepr& tcp);
    static TcpReply rst_reply(const IpRepr& ip, const TcpRepr& tcp);
    bool dispatch(InterfaceContext& cx, const TcpEmit& emit);
    PollAt poll_at(const InterfaceContext& cx) const;

    // ---- sending decisions (also used by the tests) ---------------------
    // A segment carrying data or a flag may go out now.
    bool seq_to_transmit(const InterfaceContext& cx) const;
    // Received data is not yet acknowledged.
    bool ack_to_transmit() const;
    // More than one peer MSS of received data is not yet acknowledged.
    bool immediate_ack_to_transmit() const;
    // The window opened enough since it was last advertised to be worth a
    // segment of its own.
    bool window_to_update() const;
    // The free receive space as the window field shows it.
    std::uint16_t scaled_window() const;
    // The payload of one segment on the wire: the smaller of the peer's MSS
    // and what the MTU leaves (a longer segment is cut at this size).
    std::size_t tx_segment_size(const InterfaceContext& cx) const { return std::min(local_mss(cx), remote_mss_); }

    // ---- read-only views of the connection state (diagnostics, tests) ----
    SeqNumber local_seq_no() const { return local_seq_no_; }
    SeqNumber remote_seq_no() const { return remote_seq_no_; }
    SeqNumber remote_last_seq() const { return remote_last_seq_; }
    std::optional<SeqNumber> remote_last_ack() const { return remote_last_ack_; }
    std::uint16_t remote_last_win() const { return remote_last_win_; }
    std::uint8_t remote_win_shift() const { return remote_win_shift_; }
    std::optional<std::uint8_t> remote_win_scale() const { return remote_win_scale_; }
    std::size_t remote_win_len() const { return remote_win_len_; }
    std::size_t remote_mss() const { return remote_mss_; }
    bool remote_has_sack() const { return remote_has_sack_; }
    bool rx_fin_received() const { return rx_fin_received_; }
    std::optional<Instant> remote_last_ts() const { return remote_last_ts_; }
    std::uint8_t duplicate_acks() const { return local_rx_dup_acks_; }
    const tcp::Timer& timer() const { return timer_; }
    const tcp::AckDelayTimer& ack_delay_timer() const { return ack_delay_timer_; }
    const tcp::RttEstimator& rtt_estimator() const { return rtte_; }
    const Assembler& assembler() const { return assembler_; }

private:
    // Back to a fresh Closed socket; buffers emptied, storage and settings kept.
    void reset();
    void set_state(TcpState next);
    void set_timer_idle(Instant now) { timer_.set_for_idle(now, keep_alive_); }

    bool syn_outstanding() const { return state_ == TcpState::SynReceived; }
    bool fin_outstanding() const {
        return state_ == TcpState::FinWait1 || state_ == TcpState::Closing || state_ == TcpState::LastAck;
    }
    // Octets of segment payload this side may carry over the tuple's family.
    std::size_t local_mss(const InterfaceContext& cx) const;
    // Octets of payload one segment may carry for the device to cut (0: the
    // device cuts nothing).
    std::size_t offload_payload(const InterfaceContext& cx) const;
    // The payload of the data segment that starts at remote_last_seq.
    std::span<const std::uint8_t> next_payload(const InterfaceContext& cx) const;
    SeqNumber rx_ack_number() const { return remote_seq_no_ + rx_buffer_.len(); }

    TcpReply ack_reply(const IpRepr& ip, const TcpRepr& tcp);
    std::optional<TcpReply> challenge_ack_reply(const InterfaceContext& cx, const IpRepr& ip, const TcpRepr& tcp);
    std::optional<SackBlock> sack_block(SeqNumber ack) const;

    // ---- process(), step by step (tcp_ingress.cpp) -----------------------
    // Declared inline and defined only beside their one caller, in
    // tcp_ingress.cpp and the state machine it alone includes
    // (tcp_state_machine.hpp): the per-segment path should not pay a call
    // for each step. The types they hand one another: tcp_segment_steps.hpp.
    enum class Verdict : std::uint8_t;
    enum class Stored : std::uint8_t;
    struct SegmentCut;
    struct AckCoverage;
    inline std::optional<TcpReply> answer(Verdict verdict, const InterfaceContext& cx, const IpRepr& ip,
                                          const TcpRepr& tcp);
    inline Verdict check_ack(const TcpRepr& tcp) const;                                  // 1
    inline Verdict cut_to_window(Instant now, const TcpRepr& tcp, SegmentCut& cut);      // 2
    inline static bool in_window(const SegmentCut& cut);
    inline AckCoverage ack_coverage(Instant now, const TcpRepr& tcp);                    // 3
    inline static TcpControl control_in_order(const TcpRepr& tcp, const SegmentCut& cut);  // 4
    inline Verdict change_state(InterfaceContext& cx, const IpRepr& ip, const TcpRepr& tcp,  // 5
                                TcpControl control, const AckCoverage& covered);
    inline Verdict on_rst();
    inline Verdict on_syn(InterfaceContext& cx, const IpRepr& ip, const TcpRepr& tcp);
    inline Verdict on_plain_segment(Instant now, const TcpRepr& tcp, const AckCoverage& covered);
    inline Verdict on_fin(Instant now, const TcpRepr& tcp, const AckCoverage& covered);
    inline std::size_t record_peer_window(Instant now, const TcpRepr& tcp);              // 6
    inline void dequeue_acked(std::size_t acked);                                        // 7
    inline void advance_send_base(const TcpRepr& tcp, std::size_t old_win_len);          // 8
    inline Stored store_payload(const SegmentCut& cut);                                  // 9
    inline void schedule_ack(const InterfaceContext& cx, std::size_t stored);           // 10

    // ---- dispatch(), part by part (tcp_egress.cpp) ------------------------
    // Inline and defined beside their one caller, like process()'s steps.
    inline void run_send_timers(const InterfaceContext& cx);
    inline bool segment_due(const InterfaceContext& cx);
    inline bool fill_segment(const InterfaceContext& cx, TcpRepr& repr) const;
    inline bool make_keep_alive(Instant now, TcpRepr& repr) const;
    inline void record_sent(const InterfaceContext& cx, const TcpRepr& repr, bool is_keep_alive);

    static std::uint8_t window_shift_for(std::size_t rx_capacity);

    TcpState state_ = TcpState::Closed;
    tcp::Timer timer_;
    tcp::RttEstimator rtte_;
    tcp::AckDelayTimer ack_delay_timer_;
    Assembler assembler_;
    SocketBuffer rx_buffer_;
    SocketBuffer tx_buffer_;
    bool rx_fin_received_ = false;
    std::optional<Duration> timeout_;
    std::optional<Duration> keep_alive_;
    IpListenEndpoint listen_endpoint_;
    std::optional<TcpTuple> tuple_;
    SeqNumber local_seq_no_;
    SeqNumber remote_last_seq_;
    SeqNumber remote_seq_no_;
    std::optional<SeqNumber> remote_last_ack_;
    std::uint16_t remote_last_win_ = 0;
    std::uint8_t remote_win_shift_ = 0;
    std::size_t remote_win_len_ = 0;
    std::optional<std::uint8_t> remote_win_scale_;
    bool remote_has_sack_ = false;
    std::size_t remote_mss_ = kDefaultMss;
    std::optional<Instant> remote_last_ts_;
    std::optional<SeqNumber> local_rx_last_seq_;
    std::optional<SeqNumber> local_rx_last_ack_;
    std::uint8_t local_rx_dup_acks_ = 0;
    std::optional<Duration> ack_delay_ = kDefaultAckDelay;
    Instant challenge_ack_timer_;
    bool nagle_ = true;
    // close() arrived in SynReceived; applied when the handshake ends.
    bool close_pending_ = false;
};

}  // namespace brindle

// TcpSocket: construction, the owner's operations and the queries.
#include "stack/socket/tcp_socket.hpp"

#include <algorithm>
#include <bit>

#include "stack/panic.hpp"
#include "stack/socket/tcp_log.hpp"
#include "stack/storage/ring_resize.hpp"

namespace brindle {

std::string_view debug_name(ListenError e) {
    return e == ListenError::InvalidState ? "InvalidState" : "Unaddressable";
}
std::string_view debug_name(SendError) { return "InvalidState"; }

std::uint8_t TcpSocket::window_shift_for(std::size_t rx_capacity) {
    // Finds the smallest shift that fits the capacity into the 16-bit window field: 65535 gives 0,
    // 65536 has 17 bits and gives 1, 327660 has 19 bits and gives 3 (40957 in the field).
    const auto bits = std::size_t(std::bit_width(rx_capacity));
    return std::uint8_t(bits > 16 ? bits - 16 : 0);
}

TcpSocket::TcpSocket(SocketBuffer rx_buffer, SocketBuffer tx_buffer)
    : rx_buffer_(std::move(rx_buffer)), tx_buffer_(std::move(tx_buffer)) {
    if (rx_buffer_.capacity() > kMaxRxCapacity) panic("receiving buffer too large, cannot exceed 1 GiB");
    remote_win_shift_ = window_shift_for(rx_buffer_.capacity());
}

void TcpSocket::set_keep_alive(std::optional<Duration> interval) {
    keep_alive_ = interval;
    if (keep_alive_) timer_.arm_keep_alive_now();
}

void TcpSocket::set_state(TcpState next) {
    if (state_ != next) tcp::lg().trace("state={}=>{}", state_, next);
    state_ = next;
}

bool TcpSocket::set_send_capacity(std::size_t capacity) {
    if (capacity == tx_buffer_.capacity()) return true;
    auto next = with_capacity(tx_buffer_, capacity);
    if (!next) return false;
    tx_buffer_ = std::move(*next);
    return true;
}

void TcpSocket::reset() {
    set_state(TcpState::Closed);
    timer_ = tcp::Timer();
    rtte_ = tcp::RttEstimator();
    assembler_.clear();
    // Cleared before release_storage(), which gives back the arrays of rings that hold nothing.
    rx_buffer_.clear();
    tx_buffer_.clear();
    rx_buffer_.release_storage();
    tx_buffer_.release_storage();
    rx_fin_received_ = false;
    listen_endpoint_ = IpListenEndpoint();
    tuple_.reset();
    local_seq_no_ = SeqNumber();
    remote_seq_no_ = SeqNumber();
    remote_last_seq_ = SeqNumber();
    remote_last_ack_.reset();
    remote_last_win_ = 0;
    remote_win_len_ = 0;
    remote_win_scale_.reset();
    // Despite its name, this shift comes from our own receive capacity, not from anything the peer
    // sent.
    remote_win_shift_ = window_shift_for(rx_buffer_.capacity());
    remote_mss_ = kDefaultMss;
    remote_last_ts_.reset();
    ack_delay_timer_ = tcp::AckDelayTimer();
    challenge_ack_timer_ = Instant::zero();
    close_pending_ = false;
}

ListenResult TcpSocket::listen(const IpListenEndpoint& endpoint) {
    if (endpoint.port == 0) return ListenError::Unaddressable;
    // Closed and TimeWait sockets may listen again. Repeating the call with the same endpoint on a
    // listener succeeds without a reset; otherwise an open socket refuses and keeps its
    // connection.
    if (is_open()) {
        if (state_ == TcpState::Listen && listen_endpoint_ == endpoint) return std::monostate{};
        return ListenError::InvalidState;
    }
    reset();
    listen_endpoint_ = endpoint;
    tuple_.reset();
    set_state(TcpState::Listen);
    return std::monostate{};
}

// Changes no buffer, so queued data stays queued. Leaving Established or CloseWait makes
// may_send() false, and send_slice() then takes nothing more. A second close() in FinWait1 or
// LastAck does nothing.
void TcpSocket::close() {
    switch (state_) {
        case TcpState::Listen: set_state(TcpState::Closed); break;
        // Moving on to FinWait1 here would drop the outstanding SYN from the
        // books: its ACK would then count as the ACK of a FIN never sent, and
        // a lost SYN|ACK would never be resent.
        case TcpState::SynReceived: close_pending_ = true; break;
        case TcpState::Established: set_state(TcpState::FinWait1); break;
        case TcpState::CloseWait: set_state(TcpState::LastAck); break;
        default: break;
    }
}

// Leaves tuple_ and both buffers in place, so octets already received can still be read.
void TcpSocket::abort() { set_state(TcpState::Closed); }

// CloseWait is not listed because the peer has sent its FIN by then: only what is still buffered
// can be read.
bool TcpSocket::may_recv() const {
    return state_ == TcpState::Established || state_ == TcpState::FinWait1 || state_ == TcpState::FinWait2 ||
           !rx_buffer_.is_empty();
}

std::optional<IpEndpoint> TcpSocket::local_endpoint() const {
    if (!tuple_) return std::nullopt;
    return tuple_->local;
}

std::optional<IpEndpoint> TcpSocket::remote_endpoint() const {
    if (!tuple_) return std::nullopt;
    return tuple_->remote;
}

std::size_t TcpSocket::recv_slice(std::span<std::uint8_t> out) {
    const std::span<std::uint8_t> front = rx_buffer_.dequeue_many(out.size());
    std::copy(front.begin(), front.end(), out.begin());
    // remote_seq_no_ belongs to the first octet in the ring, so it advances with the read and
    // rx_ack_number() stays the same: 1000 + 500 before reading 200 octets, 1200 + 300 after.
    remote_seq_no_ += front.size();
    // Everything read and no out-of-order data waiting in the free space.
    if (assembler_.is_empty()) rx_buffer_.after_drain();
    return front.size();
}

void TcpSocket::release_idle_buffers() {
    // Out-of-order data waits in the receive ring's free space.
    if (assembler_.is_empty()) rx_buffer_.release_storage();
    tx_buffer_.release_storage();
}

SendResult TcpSocket::send_slice(std::span<const std::uint8_t> data) {
    if (!may_send()) return SendError::InvalidState;
    const bool was_empty = tx_buffer_.is_empty();
    const std::span<std::uint8_t> room = tx_buffer_.enqueue_many(data.size());
    // The ring may offer less room than asked for, so the size of the room bounds the copy and is
    // the count returned.
    std::copy_n(data.begin(), room.size(), room.begin());
    // Queuing after an idle spell restarts the inactivity count at the next
    // transmission rather than at the last segment received long ago.
    if (was_empty && !room.empty()) remote_last_ts_.reset();
    return room.size();
}

std::size_t TcpSocket::local_mss(const InterfaceContext& cx) const {
    // Without a tuple the IPv4 header size is assumed. With a 20-octet TCP header, an MTU of 1500
    // leaves 1460 octets over IPv4 and 1440 over IPv6.
    const std::size_t ip_header = tuple_ && tuple_->local.addr.is_v6() ? 40 : 20;
    const std::size_t overhead = ip_header + TCP_HEADER_LEN;
    // The sizes are unsigned: without this test an MTU smaller than the headers would wrap round
    // to a huge payload.
    return cx.max_transmission_unit > overhead ? cx.max_transmission_unit - overhead : 0;
}

std::size_t TcpSocket::offload_payload(const InterfaceContext& cx) const {
    const std::size_t ip_header = tuple_ && tuple_->local.addr.is_v6() ? 40 : 20;
    const std::size_t overhead = ip_header + TCP_HEADER_LEN;
    // An offload size that leaves no room beyond the headers also gives 0, the same as a device
    // that cuts nothing.
    return cx.tcp_offload_packet > overhead ? cx.tcp_offload_packet - overhead : 0;
}

}  // namespace brindle

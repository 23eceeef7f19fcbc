// The state that the stack runner shares with the application-side handles.
//
// The runner owns the stack (interface, device, sockets) on its own thread;
// nothing else touches stack objects. Handles reach it only through these
// records, each guarded by a plain mutex that is never held across a wait:
//  - StackShared: packets in (sink) and out (stream), UDP datagrams in, the
//    accept queue, the end of the stack, and the runner's wake-up;
//  - ConnState: one TCP connection's byte queues in both directions and the
//    application's shutdown and drop.
// Every application-side action that gives the runner work (a packet, a
// write, a read that frees space, a shutdown, a drop) wakes it, so data
// written to an idle connection leaves at once rather than at the next timer;
// a connection's action also puts the connection on the runner's work list,
// so that a pass looks only at connections that have something to do.
// Hand-offs are batched: a waiter is woken once per pass, not per segment.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ip_addr.hpp"
#include "base/ip_packet.hpp"
#include "base/spare_buffers.hpp"
#include "netstack/parking.hpp"
#include "netstack/send_allowance.hpp"
#include "stack/storage/ring_buffer.hpp"

namespace corvanta::netstack::detail {

// Packets waiting between the handles and the runner, in each direction.
inline constexpr std::size_t kPacketQueueLimit = 1024;
// UDP datagrams waiting for the UDP side's reader; more are dropped.
inline constexpr std::size_t kUdpQueueLimit = 512;
// Octets queued per connection from its socket toward the stream's reader.
inline constexpr std::size_t kConnQueueBytes = 1024 * 1024;

struct Datagram {
    std::vector<std::uint8_t> payload;
    base::SocketAddr source;
    base::SocketAddr destination;
};

struct ConnState;

struct AcceptedConn {
    std::shared_ptr<ConnState> conn;
    base::SocketAddr local;   // the application's end
    base::SocketAddr remote;  // the destination it dialled
};

struct StackShared {
    std::mutex mu;
    std::deque<base::IpPacket> inbound;   // sink -> runner
    std::deque<base::IpPacket> outbound;  // runner, UDP side -> stream
    std::deque<Datagram> udp_inbound;                // runner -> UDP side
    std::deque<AcceptedConn> accepted;               // runner -> listener
    // Emptied buffers of packets the runner is done with, back to the sink's
    // side to be filled again.
    base::SpareBuffers spare_packets;
    // Buffers of packets the stream's reader has written to the adapter,
    // back to the runner to be filled again.
    base::SpareBuffers sent_packets;
    bool sink_dropped = false;
    bool ended = false;
    // The runner ended with this error (no value: normally, or not yet).
    std::optional<std::string> failure;

    Parking sink_space;    // a sink waiting for room in `inbound`
    Parking stream_items;  // the stream waiting for `outbound`
    Parking udp_items;     // the UDP reader waiting for `udp_inbound`
    Parking udp_space;     // a UDP sender waiting for room in `outbound`
    Parking accepts;       // the listener waiting for `accepted`

    // Connections whose application side acted since the runner last looked.
    // Weak: each connection holds this state, and a strong reference here
    // would keep both alive for good where no runner takes the list.
    std::vector<std::weak_ptr<ConnState>> conn_work;

    // Runner wake-up (guarded by `mu`): a pending flag, and while the runner
    // sleeps, the function that cuts its sleep short on its thread.
    bool wake_pending = false;
    std::function<void()> interrupt_sleep;

    // Marks work for the runner and interrupts its sleep, if it sleeps.
    void wake_runner() { wake_runner_for(nullptr); }
    // The same, with `conn` put on the runner's work list.
    void wake_runner_for(const std::shared_ptr<ConnState>& conn);
};

struct ConnState {
    explicit ConnState(std::shared_ptr<StackShared> s)
        : stack(std::move(s)), rx(kConnQueueBytes), tx(SendAllowance().queue_limit()) {}

    std::shared_ptr<StackShared> stack;
    std::mutex mu;
    brindle::RingBuffer<std::uint8_t> rx;  // socket -> application
    brindle::RingBuffer<std::uint8_t> tx;  // application -> socket
    bool eof = false;                      // the peer's FIN has been delivered
    const char* reset = nullptr;           // the connection is gone (why; a fixed text)
    bool write_shutdown = false;           // the application will write no more
    bool dropped = false;                  // the application let the stream go
    bool aborted = false;                  // ... with a reset (TcpStream::abort)
    // What a writer may fill of `tx`: the connection's allowance for it
    // (send_allowance.hpp), which the runner sets; the ring's capacity
    // follows it whenever what it holds fits, so that its storage is no
    // larger than what the connection may hold.
    std::size_t tx_limit = SendAllowance().queue_limit();
    std::size_t tx_room() const {
        const std::size_t limit = std::min(tx_limit, tx.capacity());
        return tx.len() < limit ? limit - tx.len() : 0;
    }
    Parking reader;
    Parking writer;
    // The runner's bookkeeping: where its socket lives (set once, before the
    // connection is handed out), and whether the connection is on
    // `StackShared::conn_work` (guarded by the stack's `mu`).
    std::size_t slot = 0;
    bool queued = false;
};

inline void StackShared::wake_runner_for(const std::shared_ptr<ConnState>& conn) {
    std::function<void()> interrupt;
    {
        std::lock_guard g(mu);
        if (conn && !conn->queued) {
            conn->queued = true;
            conn_work.push_back(conn);
        }
        wake_pending = true;
        interrupt = std::move(interrupt_sleep);
        interrupt_sleep = nullptr;
    }
    if (interrupt) interrupt();
}

}  // namespace corvanta::netstack::detail

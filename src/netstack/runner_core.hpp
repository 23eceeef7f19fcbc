// The stack and its loop, as the runner owns them (private to this folder).
//
// A pass costs in proportion to what has work, not to the connections held:
// connection requests find earlier sockets of the same 4-tuple through the
// socket set's index, the interface lets only sockets whose poll time has
// come send, and only connections that the interface touched, whose
// application side acted, or whose handshake deadline passed are serviced.
//
// Its parts: runner_core.cpp (the loop, its sleep and its end),
// runner_packets.cpp (packets in and out), runner_connections.cpp (sockets
// from connection requests to removal, and each connection's bytes),
// runner_idle_sweep.cpp (buffers handed back once idle).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "netstack/packet_codec.hpp"
#include "netstack/send_allowance.hpp"
#include "netstack/shared_state.hpp"
#include "netstack/stack_builder.hpp"
#include "stack/iface/interface.hpp"
#include "stack/iface/queue_device.hpp"
#include "stack/iface/socket_set.hpp"
#include "stack/time.hpp"

namespace corvanta::netstack::detail {

// Packets the stack may have written that the stream has not taken yet.
inline constexpr std::size_t kDeviceTxLimit = 256;

class RunnerCore {
public:
    RunnerCore(std::shared_ptr<StackShared> shared, StackSettings settings, std::unique_ptr<brindle::Interface> iface,
               std::unique_ptr<brindle::Clock> clock);

    // The loop; runs on one thread until the sink is dropped.
    asio::awaitable<base::VoidResult> loop();

    // Ends the handles: the stream, UDP side and listener see their end,
    // and every connection is reset. Idempotent.
    void finish();
    // Before the end: resets every connection toward its application (one
    // RST each), so that no program waits on a connection whose stack is
    // gone. The resets go out with the next polls.
    void abort_all();
    // Whether a connection's reset is still to go out.
    bool resets_pending();

    // The parts of one pass, exposed for tests that drive the loop by hand.
    // Takes the packets handed in; true when the sink has been dropped.
    bool take_inbound();
    void poll(brindle::Instant now);
    // Services the sockets that have work after a poll.
    void service_sockets(brindle::Instant now);
    // Moves the stack's output to the packet stream; true when the stream's
    // queue is full and output is held back.
    bool flush_output();
    // How long the loop may sleep after a pass at `now` (before any packet
    // or application-side action cuts it short).
    brindle::Duration sleep_after(brindle::Instant now, bool output_held_back);
    // Once per sweep period: connections that moved no data in the whole
    // period just ended give back the arrays of their empty buffers, and the
    // shared pool hands back the arrays nobody took.
    void release_idle_buffers(brindle::Instant now);
    std::size_t socket_count() const { return sockets_.size(); }
    // The budget across connections (the process's unless a test gives its
    // own; it must outlive the core).
    void use_budget(HeldBudget& budget) { budget_ = &budget; }
    brindle::Clock& clock() { return *clock_; }

private:
    struct Entry {
        brindle::SocketHandle handle;
        // The connection request that made the socket.
        brindle::IpEndpoint syn_source;
        brindle::IpEndpoint syn_destination;
        brindle::Instant created;
        // Creation order: sockets are serviced and handed over in it.
        std::uint64_t order = 0;
        // Set once the connection has been handed to the listener.
        std::shared_ptr<ConnState> conn;
        bool close_requested = false;
        // What it may hold toward the application, the socket's send queue
        // at the last look, and the footprint the budget granted it.
        SendAllowance allowance;
        std::size_t last_send_queue = 0;
        std::size_t granted = 0;
        // The sweep period in which the connection was serviced last.
        std::uint64_t active_in = 0;
    };
    // A connection serviced in a sweep period (its slot may be reused).
    struct Mark {
        std::size_t slot;
        std::uint64_t order;
    };
    struct Deadline {
        brindle::Instant at;
        std::size_t slot;
        std::uint64_t order;
        bool operator>(const Deadline& o) const { return at > o.at; }
    };

    // Makes the listening socket for a connection request; false when the
    // packet is to be dropped.
    bool on_connection_request(const TcpSegmentInfo& syn, brindle::Instant now);
    void remove_entry(std::size_t slot);
    void service_connection(brindle::TcpSocket& socket, Entry& entry, brindle::Instant now,
                            std::vector<std::unique_ptr<ParkedOp>>& wakes);
    Entry* entry_at(std::size_t slot) { return slot < entries_.size() && entries_[slot] ? &*entries_[slot] : nullptr; }

    std::shared_ptr<StackShared> shared_;
    StackSettings settings_;
    std::unique_ptr<brindle::Interface> iface_;
    std::unique_ptr<brindle::Clock> clock_;
    brindle::QueueDevice device_;
    // Buffers of packets the interface is done with, on their way back.
    std::vector<std::vector<std::uint8_t>> spent_;
    // Buffers of packets written to the adapter, to be filled again.
    std::vector<std::vector<std::uint8_t>> sent_;
    brindle::SocketSet sockets_;
    // By slot index of the socket.
    std::vector<std::optional<Entry>> entries_;
    std::uint64_t next_order_ = 0;
    // Handshakes that are given up unless complete by then.
    std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> handshake_deadlines_;
    bool finished_ = false;
    HeldBudget* budget_ = &HeldBudget::process();
    // Idle sweep: the period's number (from 1, so that a new entry counts as
    // not yet serviced), the connections serviced in it and in the one before.
    std::uint64_t sweep_no_ = 1;
    std::vector<Mark> active_;
    std::vector<Mark> active_before_;
    brindle::Instant next_sweep_ = brindle::Instant::zero();
};

}  // namespace corvanta::netstack::detail

// The stack and its loop, as the runner owns them (private to this folder).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "netstack/packet_codec.hpp"
#include "netstack/shared_state.hpp"
#include "netstack/stack_builder.hpp"
#include "stack/iface/interface.hpp"
#include "stack/iface/queue_device.hpp"
#include "stack/iface/socket_set.hpp"
#include "stack/time.hpp"

namespace corvanta::netstack::detail {

class RunnerCore {
public:
    RunnerCore(std::shared_ptr<StackShared> shared, StackSettings settings, std::unique_ptr<brindle::Interface> iface,
               std::unique_ptr<brindle::Clock> clock);

    // The loop; runs on one strand until the sink is dropped.
    asio::awaitable<base::VoidResult> loop();

    // Ends the handles: the stream, UDP side and listener see their end,
    // and every connection is reset. Idempotent.
    void finish();

    // The parts of one pass, exposed for tests that drive the loop by hand.
    // Takes the packets handed in; true when the sink has been dropped.
    bool take_inbound();
    void poll(brindle::Instant now);
    // Services every socket after a poll.
    void service_sockets(brindle::Instant now);
    // Moves the stack's output to the packet stream; true when the stream's
    // queue is full and output is held back.
    bool flush_output();
    std::size_t socket_count() const { return sockets_.size(); }
    brindle::Clock& clock() { return *clock_; }

private:
    struct Entry {
        brindle::SocketHandle handle;
        // The connection request that made the socket.
        brindle::IpEndpoint syn_source;
        brindle::IpEndpoint syn_destination;
        brindle::Instant created;
        // Set once the connection has been handed to the listener.
        std::shared_ptr<ConnState> conn;
        bool close_requested = false;
    };

    // Makes the listening socket for a connection request; false when the
    // packet is to be dropped.
    bool on_connection_request(const TcpSegmentInfo& syn, brindle::Instant now);
    void service_connection(brindle::TcpSocket& socket, Entry& entry, std::vector<std::unique_ptr<ParkedOp>>& wakes);

    std::shared_ptr<StackShared> shared_;
    StackSettings settings_;
    std::unique_ptr<brindle::Interface> iface_;
    std::unique_ptr<brindle::Clock> clock_;
    brindle::QueueDevice device_;
    brindle::SocketSet sockets_;
    std::list<Entry> entries_;
    bool finished_ = false;
};

}  // namespace corvanta::netstack::detail

// The stack's packet halves: the sink takes raw IP packets in, the stream
// yields the raw IP packets the stack sends. Two tasks use them at the same
// time. Dropping the sink ends the stack: the runner finishes its pass and
// ends normally, and with it the stream, the UDP side, the listener and every
// TCP stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/ip_packet.hpp"
#include "base/result.hpp"

namespace corvanta::netstack {

namespace detail {
struct StackShared;
}

class PacketSink {
public:
    explicit PacketSink(std::shared_ptr<detail::StackShared> shared);
    PacketSink(PacketSink&&) noexcept = default;
    PacketSink& operator=(PacketSink&&) noexcept = default;
    ~PacketSink();

    // Hands one IP packet (with complete checksums) to the stack, waiting
    // while the stack's queue is full. An error once the stack has ended.
    asio::awaitable<base::VoidResult> send(std::vector<std::uint8_t> packet);
    // Hands over several packets in order with one wake-up of the stack,
    // waiting while its queue is full; `packets` is left empty. An error once
    // the stack has ended (the packets not yet queued are lost).
    asio::awaitable<base::VoidResult> send_batch(std::vector<base::IpPacket>& packets);
    // Appends to `out` the emptied buffers of packets the stack is done
    // with, to be filled with new packets rather than made anew.
    void reclaim(std::vector<std::vector<std::uint8_t>>& out);

private:
    std::shared_ptr<detail::StackShared> shared_;
};

class PacketStream {
public:
    explicit PacketStream(std::shared_ptr<detail::StackShared> shared) : shared_(std::move(shared)) {}
    PacketStream(PacketStream&&) noexcept = default;
    PacketStream& operator=(PacketStream&&) noexcept = default;

    // The next packet the stack sends; no value once the stack has ended
    // and everything it sent has been taken.
    asio::awaitable<std::optional<base::Result<base::IpPacket>>> next();
    // Every packet waiting, at least one, appended to `out` in order; false
    // once the stack has ended and everything it sent has been taken. An
    // error when the wait was cancelled. A packet's offload record is set
    // only where the stack was built for an adapter with offloads.
    asio::awaitable<base::Result<bool>> next_batch(std::vector<base::IpPacket>& out);
    // Hands the buffers of packets taken and written back to the stack,
    // which fills them again rather than allocate; `packets` is left empty.
    void recycle(std::vector<base::IpPacket>& packets);

private:
    std::shared_ptr<detail::StackShared> shared_;
};

// The stack as seen from the packet side, before it is split.
class NetStack {
public:
    explicit NetStack(std::shared_ptr<detail::StackShared> shared) : sink_(shared), stream_(shared) {}
    struct Halves {
        PacketSink sink;
        PacketStream stream;
    };
    Halves split() && { return Halves{std::move(sink_), std::move(stream_)}; }

private:
    PacketSink sink_;
    PacketStream stream_;
};

}  // namespace corvanta::netstack

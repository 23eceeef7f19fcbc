/*
 * Carries packets between the adapter's tasks and the stack runner through an inbound and an
 * outbound queue in the shared state. The queues are touched only under the shared mutex, while
 * waiters are resumed and the runner is woken after it is released. A sender parks while the
 * inbound queue is full and a reader parks while the outbound one is empty; both look at the state
 * again after a wake-up, since it does not promise room or a packet. Once the stack has ended,
 * sending fails at once, but reading first drains what is left.
 */
#include "netstack/packet_io.hpp"

#include "netstack/shared_state.hpp"

namespace corvanta::netstack {

using detail::kPacketQueueLimit;

PacketSink::PacketSink(std::shared_ptr<detail::StackShared> shared) : shared_(std::move(shared)) {}

PacketSink::~PacketSink() {
    // A sink that was moved from, as when NetStack is split, holds no state and must not end the
    // stack.
    if (!shared_) return;
    {
        std::lock_guard g(shared_->mu);
        shared_->sink_dropped = true;
    }
    // The flag is set before the wake-up, so the runner finds it when it looks.
    shared_->wake_runner();
}

asio::awaitable<base::VoidResult> PacketSink::send(std::vector<std::uint8_t> packet) {
    auto& s = *shared_;
    for (;;) {
        bool ended = false;
        bool queued = false;
        {
            std::lock_guard g(s.mu);
            ended = s.ended;
            if (!ended && s.inbound.size() < kPacketQueueLimit) {
                // The packet is moved only when there is room, so it is still whole if the loop
                // has to wait and try again.
                s.inbound.push_back(base::IpPacket{std::move(packet), {}});
                queued = true;
            }
        }
        if (ended) {
            base::VoidResult r(base::Error("用户空间协议栈已停止"));
            co_return r;
        }
        if (queued) break;
        // The condition is tested again under the mutex before parking, so room made since the
        // unlock above is not missed. It includes the end of the stack, which would otherwise
        // leave the sender waiting for room.
        auto [ec] = co_await s.sink_space.wait(shared_, s.mu,
                                             [&s] { return s.ended || s.inbound.size() < kPacketQueueLimit; });
        if (ec) {
            base::VoidResult r(base::Error::from_error_code(ec));
            co_return r;
        }
    }
    s.wake_runner();
    co_return base::ok();
}

asio::awaitable<base::VoidResult> PacketSink::send_batch(std::vector<base::IpPacket>& packets) {
    auto& s = *shared_;
    std::size_t done = 0;
    while (done < packets.size()) {
        bool ended = false;
        std::size_t queued = 0;
        {
            std::lock_guard g(s.mu);
            ended = s.ended;
            // Queues as many as fit: with 3 places free and 5 packets, 3 go in now and done keeps
            // the position for the other 2.
            while (!ended && done < packets.size() && s.inbound.size() < kPacketQueueLimit) {
                s.inbound.push_back(std::move(packets[done++]));
                ++queued;
            }
        }
        // Must come before the wait below: the runner has to empty the queue for room to appear,
        // and it may not yet know of these packets.
        if (queued > 0) s.wake_runner();
        if (ended) {
            packets.clear();
            base::VoidResult r(base::Error("用户空间协议栈已停止"));
            co_return r;
        }
        if (done == packets.size()) break;
        auto [ec] = co_await s.sink_space.wait(shared_, s.mu,
                                             [&s] { return s.ended || s.inbound.size() < kPacketQueueLimit; });
        if (ec) {
            packets.clear();
            base::VoidResult r(base::Error::from_error_code(ec));
            co_return r;
        }
    }
    packets.clear();
    co_return base::ok();
}

void PacketSink::reclaim(std::vector<std::vector<std::uint8_t>>& out) {
    std::lock_guard g(shared_->mu);
    shared_->spare_packets.take(out);
}

void PacketStream::recycle(std::vector<base::IpPacket>& packets) {
    std::vector<std::vector<std::uint8_t>> buffers;
    buffers.reserve(packets.size());
    // The buffers are gathered before locking to keep the locked part short. As the list is
    // declared before the guard, whatever is left in it is freed after unlocking.
    for (auto& p : packets) buffers.push_back(std::move(p.bytes));
    packets.clear();
    std::lock_guard g(shared_->mu);
    shared_->sent_packets.give(buffers);
}

asio::awaitable<base::Result<bool>> PacketStream::next_batch(std::vector<base::IpPacket>& out) {
    auto& s = *shared_;
    for (;;) {
        bool was_full = false;
        bool ended = false;
        bool took = false;
        std::unique_ptr<detail::ParkedOp> udp_sender;
        {
            std::lock_guard g(s.mu);
            if (!s.outbound.empty()) {
                // Measured before the queue is emptied: only a full queue can have held back the
                // runner or a UDP sender, so otherwise neither needs waking.
                was_full = s.outbound.size() >= kPacketQueueLimit;
                for (auto& p : s.outbound) out.push_back(std::move(p));
                s.outbound.clear();
                took = true;
                if (was_full) udp_sender = s.udp_space.take();
            } else {
                // The end is looked at only when the queue is empty, so packets sent before it are
                // still delivered.
                ended = s.ended;
            }
        }
        if (took) {
            // Ownership is released first because finish frees the object itself.
            if (udp_sender) udp_sender.release()->finish({});
            // Room again: a runner held back by the full queue goes on.
            if (was_full) s.wake_runner();
            co_return true;
        }
        if (ended) co_return false;
        auto [ec] = co_await s.stream_items.wait(shared_, s.mu, [&s] { return s.ended || !s.outbound.empty(); });
        if (ec) {
            base::Result<bool> r(base::Error::from_error_code(ec));
            co_return r;
        }
    }
}

asio::awaitable<std::optional<base::Result<base::IpPacket>>> PacketStream::next() {
    auto& s = *shared_;
    for (;;) {
        std::optional<base::IpPacket> packet;
        bool was_full = false;
        std::unique_ptr<detail::ParkedOp> udp_sender;
        bool ended = false;
        {
            std::lock_guard g(s.mu);
            if (!s.outbound.empty()) {
                was_full = s.outbound.size() >= kPacketQueueLimit;
                packet = std::move(s.outbound.front());
                s.outbound.pop_front();
                // Taking one packet from a full queue frees one place, so one parked UDP sender is
                // let go.
                if (was_full) udp_sender = s.udp_space.take();
            } else {
                ended = s.ended;
            }
        }
        if (!packet && ended) co_return std::nullopt;
        using Item = std::optional<base::Result<base::IpPacket>>;
        if (packet) {
            if (udp_sender) udp_sender.release()->finish({});
            // Room again: a runner held back by the full queue goes on.
            if (was_full) s.wake_runner();
            Item item(std::move(*packet));
            co_return item;
        }
        auto [ec] = co_await s.stream_items.wait(shared_, s.mu, [&s] { return s.ended || !s.outbound.empty(); });
        // A cancelled wait has taken nothing from the queue, so a later call can still fetch the
        // packets.
        if (ec) {
            Item item(base::Error::from_error_code(ec));
            co_return item;
        }
    }
}

}  // namespace corvanta::netstack

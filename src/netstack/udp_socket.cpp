/*
 * Moves datagrams between callers and the two queues in StackShared, whose mutex guards them. recv
 * takes from udp_inbound, while send and try_send build an IP packet and pass it to queue_packet,
 * which puts it on outbound and wakes the parked stream reader. The two waiting calls loop: they
 * try under the lock, wait for a condition, then try again.
 */
#include "netstack/udp_socket.hpp"

#include "netstack/packet_codec.hpp"
#include "netstack/shared_state.hpp"

namespace corvanta::netstack {

using detail::kPacketQueueLimit;

asio::awaitable<std::optional<base::Result<UdpDatagram>>> UdpSocket::recv() {
    // Results are built in named variables and returned outside any scope
    // that holds a lock: GCC 12 mishandles temporaries in such co_returns.
    using Item = std::optional<base::Result<UdpDatagram>>;
    auto& s = *shared_;
    for (;;) {
        std::optional<detail::Datagram> d;
        bool ended = false;
        {
            std::lock_guard g(s.mu);
            if (!s.udp_inbound.empty()) {
                d.emplace(std::move(s.udp_inbound.front()));
                s.udp_inbound.pop_front();
            } else {
                // The end is looked at only when the queue is empty, so datagrams that arrived
                // before it are still handed out.
                ended = s.ended;
            }
        }
        if (d) {
            UdpDatagram out;
            out.payload = std::move(d->payload);
            out.source = d->source;
            out.destination = d->destination;
            Item item(std::move(out));
            co_return item;
        }
        if (ended) co_return Item();
        // Another reader may empty the queue between the wake-up and the next pass, so the loop
        // looks again instead of popping here.
        auto [ec] = co_await s.udp_items.wait(shared_, s.mu, [&s] { return s.ended || !s.udp_inbound.empty(); });
        if (ec) {
            Item item(base::Error::from_error_code(ec));
            co_return item;
        }
    }
}

namespace {

enum class Queued { yes, full, ended };

// Queues the packet for the stream when there is room, and wakes its reader.
Queued queue_packet(detail::StackShared& s, std::vector<std::uint8_t>& packet) {
    // Filled under the lock but finished after it, so whatever the woken reader runs does not
    // start while this call holds the mutex.
    std::unique_ptr<detail::ParkedOp> reader;
    {
        std::lock_guard g(s.mu);
        // Both refusals come before the move, so the caller's packet is intact and send can offer
        // the same one again after a wait.
        if (s.ended) return Queued::ended;
        if (s.outbound.size() >= kPacketQueueLimit) return Queued::full;
        s.outbound.push_back(base::IpPacket{std::move(packet), {}});
        reader = s.stream_items.take();
    }
    if (reader) reader.release()->finish({});
    return Queued::yes;
}

base::Error stack_ended() { return base::Error("用户空间协议栈已停止"); }

}  // namespace

asio::awaitable<base::VoidResult> UdpSocket::send(std::span<const std::uint8_t> payload,
                                                  const base::SocketAddr& source,
                                                  const base::SocketAddr& destination) {
    auto packet = detail::build_udp_packet(payload, source, destination);
    if (!packet) co_return std::move(packet).error();
    auto& s = *shared_;
    for (;;) {
        const Queued queued = queue_packet(s, *packet);
        if (queued == Queued::ended) {
            base::VoidResult r(stack_ended());
            co_return r;
        }
        if (queued == Queued::yes) co_return base::ok();
        // The condition mirrors queue_packet's limit test; a sender that loses the free slot to
        // another gets full again and waits once more.
        auto [ec] = co_await s.udp_space.wait(shared_, s.mu,
                                            [&s] { return s.ended || s.outbound.size() < kPacketQueueLimit; });
        if (ec) co_return base::Error::from_error_code(ec);
    }
}

base::VoidResult UdpSocket::try_send(std::span<const std::uint8_t> payload, const base::SocketAddr& source,
                                     const base::SocketAddr& destination) const {
    auto packet = detail::build_udp_packet(payload, source, destination);
    if (!packet) return std::move(packet).error();
    switch (queue_packet(*shared_, *packet)) {
    case Queued::yes:
        return base::ok();
    case Queued::full:
        return base::Error("用户空间协议栈的发送队列已满");
    case Queued::ended:
        break;
    }
    return stack_ended();
}

}  // namespace corvanta::netstack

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
        auto [ec] = co_await s.udp_items.wait(shared_, s.mu, [&s] { return s.ended || !s.udp_inbound.empty(); });
        if (ec) {
            Item item(base::Error::from_error_code(ec));
            co_return item;
        }
    }
}

asio::awaitable<base::VoidResult> UdpSocket::send(std::span<const std::uint8_t> payload,
                                                  const base::SocketAddr& source,
                                                  const base::SocketAddr& destination) {
    auto packet = detail::build_udp_packet(payload, source, destination);
    if (!packet) co_return std::move(packet).error();
    auto& s = *shared_;
    for (;;) {
        bool queued = false;
        bool ended = false;
        std::unique_ptr<detail::ParkedOp> reader;
        {
            std::lock_guard g(s.mu);
            ended = s.ended;
            if (!ended && s.outbound.size() < kPacketQueueLimit) {
                s.outbound.push_back(base::IpPacket{std::move(*packet), {}});
                reader = s.stream_items.take();
                queued = true;
            }
        }
        if (ended) {
            base::VoidResult r(base::Error("用户空间协议栈已停止"));
            co_return r;
        }
        if (queued) {
            if (reader) reader.release()->finish({});
            co_return base::ok();
        }
        auto [ec] = co_await s.udp_space.wait(shared_, s.mu,
                                            [&s] { return s.ended || s.outbound.size() < kPacketQueueLimit; });
        if (ec) co_return base::Error::from_error_code(ec);
    }
}

}  // namespace corvanta::netstack

// The stack's UDP side. The adapter reads and writes UDP itself (the stack's
// interface never sees a UDP packet): received datagrams come out with their
// source and destination addresses, and a datagram handed in with its two
// addresses is built into an IP packet and queued for the packet stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/ip_addr.hpp"
#include "base/result.hpp"

namespace corvanta::netstack {

namespace detail {
struct StackShared;
}

struct UdpDatagram {
    std::vector<std::uint8_t> payload;
    base::SocketAddr source;
    base::SocketAddr destination;
};

class UdpSocket {
public:
    explicit UdpSocket(std::shared_ptr<detail::StackShared> shared) : shared_(std::move(shared)) {}
    UdpSocket(UdpSocket&&) noexcept = default;
    UdpSocket& operator=(UdpSocket&&) noexcept = default;

    // The next datagram; no value once the stack has ended.
    asio::awaitable<std::optional<base::Result<UdpDatagram>>> recv();
    // Sends `payload` from `source` to `destination` (one family), waiting
    // while the stack's outgoing queue is full. An error when the stack has
    // ended, the families differ or the payload does not fit a datagram.
    asio::awaitable<base::VoidResult> send(std::span<const std::uint8_t> payload, const base::SocketAddr& source,
                                           const base::SocketAddr& destination);
    // As `send` without waiting: an error too when the outgoing queue is
    // full. Several callers may use it at once, beside one `send`.
    base::VoidResult try_send(std::span<const std::uint8_t> payload, const base::SocketAddr& source,
                              const base::SocketAddr& destination) const;

private:
    std::shared_ptr<detail::StackShared> shared_;
};

}  // namespace corvanta::netstack

// UdpSocket: a bound UDP endpoint with a receive and a send queue of
// datagrams.
//
// Owner's side: bind, send_slice (queue a datagram for a remote endpoint),
// recv_slice (take the oldest received datagram), close.
// Interface's side, on the stack's task: accepts + process for each received
// datagram (only the first accepting socket gets it), dispatch once per poll
// (at most one datagram leaves per call), poll_at.
//
// All records are at trace level under brindle::socket::udp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "stack/common/ip_addrs.hpp"
#include "stack/common/packet.hpp"
#include "stack/storage/packet_buffer.hpp"
#include "stack/wire/ip_endpoint.hpp"
#include "stack/wire/ip_repr.hpp"
#include "stack/wire/udp.hpp"

namespace brindle {

// What travels with a queued datagram: the remote endpoint, and the own
// address (received: the address it was sent to; to send: the source to use,
// when given).
struct UdpMetadata {
    IpEndpoint endpoint;
    std::optional<IpAddress> local_address;

    UdpMetadata() = default;
    UdpMetadata(IpEndpoint ep) : endpoint(ep) {}  // NOLINT(google-explicit-constructor)
    UdpMetadata(IpEndpoint ep, std::optional<IpAddress> local) : endpoint(ep), local_address(local) {}
    bool operator==(const UdpMetadata&) const = default;
};

using UdpPacketBuffer = PacketBuffer<UdpMetadata>;

enum class UdpBindError : std::uint8_t { InvalidState, Unaddressable };
enum class UdpSendError : std::uint8_t { Unaddressable, BufferFull };
std::string_view debug_name(UdpBindError e);
std::string_view debug_name(UdpSendError e);

class UdpSocket {
public:
    static constexpr std::uint8_t kDefaultHopLimit = 64;

    UdpSocket(UdpPacketBuffer rx_buffer, UdpPacketBuffer tx_buffer);
    UdpSocket(UdpSocket&&) = default;
    UdpSocket& operator=(UdpSocket&&) = default;

    // Binds to a port (0 is Unaddressable) and optionally one own address
    // (unspecified counts as none); a bound socket answers InvalidState.
    [[nodiscard]] std::optional<UdpBindError> bind(IpListenEndpoint endpoint);
    // Unbinds and forgets both queues.
    void close();
    bool is_open() const { return endpoint_.port != 0; }
    const IpListenEndpoint& endpoint() const { return endpoint_; }

    void set_hop_limit(std::optional<std::uint8_t> hop_limit) { hop_limit_ = hop_limit; }
    std::optional<std::uint8_t> hop_limit() const { return hop_limit_; }

    // Queues `data` for `meta.endpoint`. Unaddressable when the socket is not
    // bound, the remote port is 0 or its address unspecified, or the source
    // (the given local address, else the bound one) is of the other family;
    // BufferFull when the send queue has no room.
    [[nodiscard]] std::optional<UdpSendError> send_slice(std::span<const std::uint8_t> data, const UdpMetadata& meta);
    // Moves the oldest received datagram into `out` (cut to its size) and
    // returns its size and metadata; nullopt when none is queued.
    struct Received {
        std::size_t size;
        UdpMetadata meta;
    };
    std::optional<Received> recv_slice(std::span<std::uint8_t> out);

    bool can_send() const { return !tx_buffer_.is_full(); }
    bool can_recv() const { return !rx_buffer_.is_empty(); }
    const UdpPacketBuffer& rx_buffer() const { return rx_buffer_; }
    const UdpPacketBuffer& tx_buffer() const { return tx_buffer_; }

    // ---- interface side -------------------------------------------------
    bool accepts(const IpAddrs& own, const IpRepr& ip, const UdpRepr& udp) const;
    void process(const IpRepr& ip, const UdpRepr& udp, std::span<const std::uint8_t> payload);
    // Sends the oldest queued datagram through `emit`. Returns false only
    // when emit refused it (it stays queued, unchanged); a datagram without a
    // usable source address is dropped.
    bool dispatch(const IpAddrs& own, PacketEmit emit);
    // Something queued to send.
    bool wants_poll() const { return !tx_buffer_.is_empty(); }
    // Drops a padding entry at the front of the send queue.
    void drop_leading_padding() { tx_buffer_.drop_leading_padding(); }

private:
    IpListenEndpoint endpoint_;
    std::optional<std::uint8_t> hop_limit_;
    UdpPacketBuffer rx_buffer_;
    UdpPacketBuffer tx_buffer_;
};

}  // namespace brindle

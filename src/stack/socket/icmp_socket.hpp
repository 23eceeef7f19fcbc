// IcmpSocket: receives the ICMP messages it is bound to (echo messages of
// one identifier, or the errors that quote datagrams of one UDP endpoint) and
// sends complete ICMPv4/ICMPv6 messages queued by its owner.
//
// Every accepting socket gets its own copy of a received message. Queues
// hold whole messages as written by the stack's ICMP writers.
//
// All records are at trace level under brindle::socket::icmp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "stack/common/ip_addrs.hpp"
#include "stack/common/packet.hpp"
#include "stack/storage/packet_buffer.hpp"
#include "stack/wire/icmp.hpp"
#include "stack/wire/ip_endpoint.hpp"
#include "stack/wire/ip_repr.hpp"

namespace brindle {

// What an ICMP socket is bound to.
struct IcmpUnbound {
    bool operator==(const IcmpUnbound&) const = default;
};
struct IcmpIdent {
    std::uint16_t ident = 0;
    bool operator==(const IcmpIdent&) const = default;
};
using IcmpEndpoint = std::variant<IcmpUnbound, IcmpIdent, IpListenEndpoint>;

// Header of a queued message: its source (received) or destination (to send).
using IcmpPacketBuffer = PacketBuffer<IpAddress>;

enum class IcmpBindError : std::uint8_t { InvalidState, Unaddressable };
enum class IcmpSendError : std::uint8_t { Unaddressable, BufferFull };
std::string_view debug_name(IcmpBindError e);
std::string_view debug_name(IcmpSendError e);

class IcmpSocket {
public:
    static constexpr std::uint8_t kDefaultHopLimit = 64;

    IcmpSocket(IcmpPacketBuffer rx_buffer, IcmpPacketBuffer tx_buffer);
    IcmpSocket(IcmpSocket&&) = default;
    IcmpSocket& operator=(IcmpSocket&&) = default;

    // Binds once: an identifier, or a UDP endpoint with a non-zero port.
    // Unbound is Unaddressable, a bound socket InvalidState.
    [[nodiscard]] std::optional<IcmpBindError> bind(const IcmpEndpoint& endpoint);
    bool is_open() const { return !std::holds_alternative<IcmpUnbound>(endpoint_); }
    const IcmpEndpoint& endpoint() const { return endpoint_; }
    void set_hop_limit(std::optional<std::uint8_t> hop_limit) { hop_limit_ = hop_limit; }
    std::optional<std::uint8_t> hop_limit() const { return hop_limit_; }

    // Queues one complete ICMPv4 or ICMPv6 message (its family follows
    // `dst`; checksums are left to the sender). Unaddressable for an
    // unspecified destination, BufferFull when the queue has no room.
    [[nodiscard]] std::optional<IcmpSendError> send_slice(std::span<const std::uint8_t> message, const IpAddress& dst);
    struct Received {
        std::size_t size;
        IpAddress src;
    };
    // Moves the oldest received message into `out` (cut to its size).
    std::optional<Received> recv_slice(std::span<std::uint8_t> out);
    bool can_recv() const { return !rx_buffer_.is_empty(); }
    bool can_send() const { return !tx_buffer_.is_full(); }

    // ---- interface side -------------------------------------------------
    // `caps` is the interface's checksum setting, used for the quoted UDP
    // datagram of an error message.
    bool accepts(const IpRepr& ip, const IcmpRepr& icmp, const ChecksumCaps& caps) const;
    void process(const IpRepr& ip, const IcmpRepr& icmp);
    // Sends the oldest queued message through `emit`; false only when emit
    // refused it (it stays queued). Unaddressable or malformed messages are
    // dropped.
    bool dispatch(const IpAddrs& own, PacketEmit emit);
    bool wants_poll() const { return !tx_buffer_.is_empty(); }
    void drop_leading_padding() { tx_buffer_.drop_leading_padding(); }

private:
    IcmpEndpoint endpoint_ = IcmpUnbound{};
    std::optional<std::uint8_t> hop_limit_;
    IcmpPacketBuffer rx_buffer_;
    IcmpPacketBuffer tx_buffer_;
};

}  // namespace brindle

/*
 * Queues ICMP messages in both directions for a socket bound either to an echo identifier or to a
 * UDP endpoint whose errors it wants to see. On the way in, accepts checks a parsed message
 * against the binding, process writes it back to bytes in the receive buffer, and recv_slice
 * copies it out. On the way out, send_slice stores raw bytes with their destination, and dispatch
 * parses them, picks a source address and hands the packet to the emit callback. Sending therefore
 * has two stages, and a message taken by send_slice can still be dropped in dispatch.
 */
#include "stack/socket/icmp_socket.hpp"

#include <algorithm>

#include "base/logger_of.hpp"
#include "stack/wire/udp.hpp"

namespace brindle {
namespace {

constexpr auto lg = &corvanta::base::log::logger_of<"brindle::socket::icmp">;

// Guards the trace calls so that their arguments, such as address strings, are not built when
// tracing is off.
bool tracing() { return lg().should_log(spdlog::level::trace); }

// Whether an error message quotes a UDP datagram that `bound` sent: its
// quoted source is the bound address (when one is set) and the quoted UDP
// header parses with the bound port as source port.
bool quotes_own_datagram(const IpListenEndpoint& bound, const IpAddress& quoted_src, const IpAddress& quoted_dst,
                         std::span<const std::uint8_t> quoted_data, const ChecksumCaps& caps) {
    if (bound.addr && *bound.addr != quoted_src) return false;
    const WireResult<UdpPacket> packet = UdpPacket::new_checked(quoted_data);
    // A quote that cannot be read as UDP is no match rather than an error, since the message may
    // concern some other protocol.
    if (!packet) return false;
    const WireResult<UdpRepr> udp = UdpRepr::parse(*packet, quoted_src, quoted_dst, caps);
    return udp && udp->src_port == bound.port;
}

}  // namespace

std::string_view debug_name(IcmpBindError e) {
    return e == IcmpBindError::InvalidState ? "InvalidState" : "Unaddressable";
}
std::string_view debug_name(IcmpSendError e) {
    return e == IcmpSendError::Unaddressable ? "Unaddressable" : "BufferFull";
}

IcmpSocket::IcmpSocket(IcmpPacketBuffer rx_buffer, IcmpPacketBuffer tx_buffer)
    : rx_buffer_(std::move(rx_buffer)), tx_buffer_(std::move(tx_buffer)) {}

std::optional<IcmpBindError> IcmpSocket::bind(const IcmpEndpoint& endpoint) {
    if (std::holds_alternative<IcmpUnbound>(endpoint)) return IcmpBindError::Unaddressable;
    // Only a UDP binding is checked for zero; an echo identifier of any value is taken.
    if (const auto* udp = std::get_if<IpListenEndpoint>(&endpoint); udp && udp->port == 0)
        return IcmpBindError::Unaddressable;
    // Tested after the endpoint, so an unusable endpoint is reported as Unaddressable even on an
    // open socket, and a failed bind leaves the old binding in place.
    if (is_open()) return IcmpBindError::InvalidState;
    endpoint_ = endpoint;
    return std::nullopt;
}

std::optional<IcmpSendError> IcmpSocket::send_slice(std::span<const std::uint8_t> message, const IpAddress& dst) {
    if (dst.is_unspecified()) return IcmpSendError::Unaddressable;
    // The bytes are not examined here: success means queued, and a malformed message is found out
    // only in dispatch.
    std::optional<std::span<std::uint8_t>> room = tx_buffer_.enqueue(message.size(), dst);
    if (!room) return IcmpSendError::BufferFull;
    std::copy(message.begin(), message.end(), room->begin());
    return std::nullopt;
}

std::optional<IcmpSocket::Received> IcmpSocket::recv_slice(std::span<std::uint8_t> out) {
    auto message = rx_buffer_.dequeue();
    if (!message) return std::nullopt;
    // A longer message is cut to fit: 100 octets read into a span of 60 give a count of 60, so the
    // count alone does not show that something was left out.
    const std::size_t n = std::min(out.size(), message->second.size());
    std::copy_n(message->second.begin(), n, out.begin());
    return Received{n, message->first};
}

bool IcmpSocket::accepts(const IpRepr& ip, const IcmpRepr& icmp, const ChecksumCaps& caps) const {
    (void)ip;
    if (const auto* id = std::get_if<IcmpIdent>(&endpoint_)) {
        if (icmp.is_v4()) {
            // Requests match as well as replies, so a socket bound to an identifier can also
            // answer pings that carry it.
            if (const auto* m = icmp.v4().get<Icmpv4Repr::EchoRequest>()) return m->ident == id->ident;
            if (const auto* m = icmp.v4().get<Icmpv4Repr::EchoReply>()) return m->ident == id->ident;
            return false;
        }
        if (const auto* m = icmp.v6().get<Icmpv6Repr::EchoRequest>()) return m->ident == id->ident;
        if (const auto* m = icmp.v6().get<Icmpv6Repr::EchoReply>()) return m->ident == id->ident;
        return false;
    }
    if (const auto* bound = std::get_if<IpListenEndpoint>(&endpoint_)) {
        if (icmp.is_v4()) {
            const Icmpv4Repr& m = icmp.v4();
            // The binding is compared with the quoted packet, not the outer header, because the
            // error may come from a router on the path.
            if (const auto* du = m.get<Icmpv4Repr::DstUnreachable>())
                return quotes_own_datagram(*bound, du->header.src_addr, du->header.dst_addr, du->data, caps);
            if (const auto* te = m.get<Icmpv4Repr::TimeExceeded>())
                return quotes_own_datagram(*bound, te->header.src_addr, te->header.dst_addr, te->data, caps);
            return false;
        }
        const Icmpv6Repr& m = icmp.v6();
        if (const auto* du = m.get<Icmpv6Repr::DstUnreachable>())
            return quotes_own_datagram(*bound, du->header.src_addr, du->header.dst_addr, du->data, caps);
        if (const auto* te = m.get<Icmpv6Repr::TimeExceeded>())
            return quotes_own_datagram(*bound, te->header.src_addr, te->header.dst_addr, te->data, caps);
        return false;
    }
    // An unbound socket takes nothing.
    return false;
}

void IcmpSocket::process(const IpRepr& ip, const IcmpRepr& icmp) {
    const std::size_t len = icmp.wire_len();
    if (tracing()) lg().trace("icmp: receiving {} octets", len);
    // Room is reserved for exactly the length that emit writes, and the source address is stored
    // alongside for recv_slice to return.
    std::optional<std::span<std::uint8_t>> room = rx_buffer_.enqueue(len, ip.src_addr());
    if (!room) {
        if (tracing()) lg().trace("icmp: buffer full, dropped incoming packet");
        return;
    }
    const ChecksumCaps fill{};
    // The ICMPv6 checksum covers a pseudo-header with both addresses, which is why only that
    // branch passes them.
    if (icmp.is_v4())
        icmp.v4().emit(*room, fill);
    else
        icmp.v6().emit(ip.src_addr(), ip.dst_addr(), *room, fill);
}

bool IcmpSocket::dispatch(const IpAddrs& own, PacketEmit emit) {
    // Records only a refusal by emit. A dropped message, or a callback that never ran, still makes
    // dispatch return true, so the caller does not take it for a lack of room.
    bool refused = false;
    tx_buffer_.dequeue_with([&](IpAddress& dst, std::span<std::uint8_t> message) {
        if (tracing()) lg().trace("icmp:{}: sending {} octets", dst.to_string(), message.size());
        const std::uint8_t hop_limit = hop_limit_.value_or(kDefaultHopLimit);
        const ChecksumCaps ignore = ChecksumCaps::ignored();
        // Returns true like a sent message, so that one bad entry does not block those queued
        // behind it.
        auto malformed = [&] {
            if (tracing()) lg().trace("icmp:{}: malformed packet in queue, dropping", dst.to_string());
            return true;
        };
        if (dst.is_v4()) {
            const std::optional<Ipv4Address> src = own.first_ipv4();
            if (!src) {
                if (tracing()) lg().trace("icmp:{}: not find suitable source address, dropping", dst.to_string());
                return true;
            }
            const WireResult<Icmpv4Packet> packet = Icmpv4Packet::new_checked(message);
            if (!packet) return malformed();
            const WireResult<Icmpv4Repr> repr = Icmpv4Repr::parse(*packet, ignore);
            if (!repr) return malformed();
            // The payload length comes from the parsed form, which is what gets emitted, not from
            // the size of the queued bytes.
            const IpRepr ip = IpRepr::make(*src, dst, IpProtocol::Icmp, repr->wire_len(), hop_limit);
            if (!emit(Packet{ip, *repr})) {
                refused = true;
                return false;
            }
            return true;
        }
        // Chosen before parsing, unlike for IPv4, because the ICMPv6 parser takes both addresses.
        const Ipv6Address src = own.get_source_address_ipv6(dst.v6());
        const WireResult<Icmpv6Packet> packet = Icmpv6Packet::new_checked(message);
        if (!packet) return malformed();
        const WireResult<Icmpv6Repr> repr = Icmpv6Repr::parse(src, dst, *packet, ignore);
        if (!repr) return malformed();
        const IpRepr ip = IpRepr::make(src, dst, IpProtocol::Icmpv6, repr->wire_len(), hop_limit);
        if (!emit(Packet{ip, *repr})) {
            // False tells the queue that the message was not consumed, in contrast to the drops
            // above.
            refused = true;
            return false;
        }
        return true;
    });
    return !refused;
}

}  // namespace brindle

/*
 * Moves datagrams between the socket's owner and the interface through two bounded queues, each
 * entry carrying its addresses as metadata. Incoming ones pass accepts(), are copied by process()
 * and wait for recv_slice(); outgoing ones are checked and copied by send_slice() and wait for
 * dispatch(), which builds the headers. A port of 0 in the endpoint marks the socket as unbound.
 * Full queues never block: the sender gets an error, and a received datagram is dropped.
 */
#include "stack/socket/udp_socket.hpp"

#include <algorithm>

#include "base/logger_of.hpp"

namespace brindle {
namespace {

constexpr auto lg = &corvanta::base::log::logger_of<"brindle::socket::udp">;

// Asked before each record, so that the endpoints are not turned into text for every datagram
// while trace is off.
bool tracing() { return lg().should_log(spdlog::level::trace); }

}  // namespace

std::string_view debug_name(UdpBindError e) {
    return e == UdpBindError::InvalidState ? "InvalidState" : "Unaddressable";
}
std::string_view debug_name(UdpSendError e) {
    return e == UdpSendError::Unaddressable ? "Unaddressable" : "BufferFull";
}

UdpSocket::UdpSocket(UdpPacketBuffer rx_buffer, UdpPacketBuffer tx_buffer)
    : rx_buffer_(std::move(rx_buffer)), tx_buffer_(std::move(tx_buffer)) {}

std::optional<UdpBindError> UdpSocket::bind(IpListenEndpoint endpoint) {
    if (endpoint.port == 0) return UdpBindError::Unaddressable;
    if (is_open()) return UdpBindError::InvalidState;
    // Stored as no address, so that accepts() takes any destination and dispatch() picks a source
    // for each datagram.
    if (endpoint.addr && endpoint.addr->is_unspecified()) endpoint.addr.reset();
    endpoint_ = endpoint;
    return std::nullopt;
}

void UdpSocket::close() {
    // The hop limit is not reset and still applies after a later bind.
    endpoint_ = IpListenEndpoint();
    rx_buffer_.reset();
    tx_buffer_.reset();
}

std::optional<UdpSendError> UdpSocket::send_slice(std::span<const std::uint8_t> data, const UdpMetadata& meta) {
    if (!is_open()) return UdpSendError::Unaddressable;
    if (meta.endpoint.port == 0 || meta.endpoint.addr.is_unspecified()) return UdpSendError::Unaddressable;
    // Source and destination must be of one family when the datagram leaves.
    const std::optional<IpAddress> source = meta.local_address ? meta.local_address : endpoint_.addr;
    // With no source known yet the check is skipped; dispatch() then asks for one that suits the
    // remote address.
    if (source && source->version() != meta.endpoint.addr.version()) return UdpSendError::Unaddressable;
    std::optional<std::span<std::uint8_t>> room = tx_buffer_.enqueue(data.size(), meta);
    if (!room) return UdpSendError::BufferFull;
    std::copy(data.begin(), data.end(), room->begin());
    return std::nullopt;
}

std::optional<UdpSocket::Received> UdpSocket::recv_slice(std::span<std::uint8_t> out) {
    // The whole datagram leaves the queue even when `out` is shorter: 100 octets read into 60
    // return 60, and the other 40 are lost.
    auto datagram = rx_buffer_.dequeue();
    if (!datagram) return std::nullopt;
    const std::size_t n = std::min(out.size(), datagram->second.size());
    std::copy_n(datagram->second.begin(), n, out.begin());
    return Received{n, datagram->first};
}

bool UdpSocket::accepts(const IpAddrs& own, const IpRepr& ip, const UdpRepr& udp) const {
    if (endpoint_.port != udp.dst_port) return false;
    if (!endpoint_.addr) return true;
    const IpAddress dst = ip.dst_addr();
    if (*endpoint_.addr == dst) return true;
    // A group or broadcast address never equals the bound unicast address, so these are let
    // through on the port alone.
    if (dst.is_multicast()) return true;
    if (dst.is_v4() && (dst.v4().is_broadcast() || own.is_directed_broadcast(dst.v4()))) return true;
    return false;
}

void UdpSocket::process(const IpRepr& ip, const UdpRepr& udp, std::span<const std::uint8_t> payload) {
    const IpEndpoint remote{ip.src_addr(), udp.src_port};
    if (tracing())
        lg().trace("udp:{}:{}: receiving {} octets", endpoint_.to_string(), remote.to_string(), payload.size());
    // The destination is kept as the local address, so that the owner can tell which address the
    // peer sent to.
    std::optional<std::span<std::uint8_t>> room = rx_buffer_.enqueue(payload.size(), UdpMetadata{remote, ip.dst_addr()});
    if (!room) {
        if (tracing())
            lg().trace("udp:{}:{}: buffer full, dropped incoming packet", endpoint_.to_string(), remote.to_string());
        return;
    }
    std::copy(payload.begin(), payload.end(), room->begin());
}

bool UdpSocket::dispatch(const IpAddrs& own, PacketEmit emit) {
    bool refused = false;
    // The callback's result decides the datagram's fate: true removes it from the queue, false
    // leaves it at the front for the next call.
    tx_buffer_.dequeue_with([&](UdpMetadata& meta, std::span<std::uint8_t> payload) {
        const IpEndpoint& remote = meta.endpoint;
        std::optional<IpAddress> src = meta.local_address;
        if (!src) src = endpoint_.addr;
        if (!src) src = own.get_source_address(remote.addr);
        if (!src) {
            if (tracing())
                lg().trace("udp:{}:{}: cannot find suitable source address, dropping.", endpoint_.to_string(),
                           remote.to_string());
            // Removed rather than kept, since it would otherwise hold up everything queued behind
            // it.
            return true;
        }
        if (tracing())
            lg().trace("udp:{}:{}: sending {} octets", endpoint_.to_string(), remote.to_string(), payload.size());
        const UdpRepr udp{endpoint_.port, remote.port};
        const IpRepr ip = IpRepr::make(*src, remote.addr, IpProtocol::Udp, UdpRepr::buffer_len(payload.size()),
                                       hop_limit_.value_or(kDefaultHopLimit));
        if (!emit(Packet{ip, UdpPayload{udp, payload}})) {
            refused = true;
            return false;
        }
        return true;
    });
    // True also covers an empty queue and a dropped datagram, so it does not prove that something
    // was sent.
    return !refused;
}

}  // namespace brindle

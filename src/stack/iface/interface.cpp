/*
 * Drives the stack from the caller's clock: each poll first drains the device, answering packets
 * as they come, and then lets the due sockets send. Replies and socket output meet in dispatch_ip,
 * which checks reachability and size and hands the packet to the device. The shared context
 * carries the time, the limits and the random source to the sockets, so its time is set before
 * they are asked anything. The socket schedule decides who may send in a poll and also tells the
 * caller when the next poll is due.
 */
#include "stack/iface/interface.hpp"

#include <algorithm>

#include "stack/iface/iface_log.hpp"
#include "stack/panic.hpp"
#include "stack/wire/ip_repr.hpp"

namespace brindle {

std::string_view debug_name(DispatchError e) { return e == DispatchError::NoRoute ? "NoRoute" : "NeighborPending"; }

Interface::Interface(const DeviceCaps& caps, std::uint64_t seed, Instant now) : caps_(caps) {
    cx_.now = now;
    cx_.rng = StackRng(seed);
    cx_.max_transmission_unit = caps.max_transmission_unit;
    cx_.checksum = caps.checksum;
    cx_.tcp_offload_packet = caps.tcp_offload_packet;
    // The first non-zero 16-bit draw would be the IPv4 identification; the
    // stack writes identification 0, but the draws keep the generator's
    // sequence what a seed promises.
    while (cx_.rng.rand_u16() == 0) {
    }
}

void Interface::check_ip_addrs() const {
    for (const IpCidr& c : ip_addrs_.entries()) {
        const IpAddress a = c.address();
        if (a.is_broadcast() || a.is_multicast()) panic("IP address " + a.to_string() + " is not unicast");
    }
}

bool Interface::has_neighbor(const IpAddress& addr) const {
    // An own /0 prefix contains every address of its family, so with such a prefix the route
    // lookup below is not reached for that family.
    if (ip_addrs_.in_own_prefix(addr) || addr.is_broadcast()) return true;
    return addr.is_unicast() && routes_.lookup(addr, cx_.now).has_value();
}

// True when the route to the destination names one of the own addresses as its router, as the
// default routes of configure_any_address do; false without a route.
bool Interface::routes_via_own_address(const IpAddress& dst) const {
    const std::optional<IpAddress> router = routes_.lookup(dst, cx_.now);
    return router && ip_addrs_.has_ip_addr(*router);
}

PollResult Interface::poll(Instant now, Device& device, SocketSet& sockets) {
    cx_.now = now;
    bool changed = false;
    while (std::optional<std::span<const std::uint8_t>> packet = device.receive(now)) {
        if (packet->empty()) continue;
        // Set for every non-empty packet, even one that is then dropped, so SocketStateChanged
        // means that something may have changed.
        changed = true;
        const std::optional<Packet> reply = process_ip(sockets, *packet);
        if (!reply) continue;
        // The reply may borrow the received octets, which stay valid only until the next receive,
        // so it is sent within this round. can_transmit is not asked, because a device takes the
        // reply to a packet it handed out. A reply that fails is logged and lost.
        if (const std::optional<DispatchError> err = dispatch_ip(device, *reply))
            iface_log::interface().debug("Failed to send response: {}", debug_name(*err));
    }
    cx_.now = now;
    if (socket_egress(device, sockets)) changed = true;
    return changed ? PollResult::SocketStateChanged : PollResult::None;
}

std::optional<DispatchError> Interface::dispatch_ip(Device& device, const Packet& packet, std::size_t segment_size) {
    const IpAddress dst = packet.ip.dst_addr();
    if (dst.is_unspecified()) panic("assertion failed: !ip_repr.dst_addr().is_unspecified()");
    if (!has_neighbor(dst)) return DispatchError::NoRoute;
    const std::size_t total = packet.ip.header_len() + packet.ip.payload_len();
    // On a device with TCP offloads every TCP checksum is left to it, and a
    // segment it is to cut may be as long as it takes.
    const bool tcp_offload = caps_.tcp_offload_packet > 0 && std::holds_alternative<TcpRepr>(packet.payload);
    // The larger limit applies only when the device is told where to cut; a TCP packet with
    // segment size 0 must fit the MTU even on an offloading device.
    const std::size_t limit = tcp_offload && segment_size > 0 ? caps_.tcp_offload_packet : caps_.max_transmission_unit;
    // An IPv4 packet over the limit is dropped but reported as success, so the socket does not
    // offer it again forever. With an MTU of 1504, a 20-octet header and 1500 octets of payload
    // make 1520 and are dropped.
    if (packet.ip.is_v4() && total > limit) {
        iface_log::interface().debug("Enable the `proto-ipv4-fragmentation` feature for fragmentation support.");
        return std::nullopt;
    }
    if (!tcp_offload) {
        device.transmit(cx_.now, total,
                        [&](std::span<std::uint8_t> buffer) { write_packet(packet, buffer, caps_.checksum); });
        return std::nullopt;
    }
    TxOffload offload;
    offload.checksum_partial = true;
    offload.checksum_start = std::uint16_t(packet.ip.header_len());
    offload.segment_size = std::uint16_t(segment_size);
    ChecksumCaps caps = caps_.checksum;
    // Computing the full TCP checksum would be wasted work, since the field is overwritten below
    // with the pseudo-header sum.
    caps.tcp = ChecksumMode::Ignore;
    device.transmit(cx_.now, total, offload, [&](std::span<std::uint8_t> buffer) {
        write_packet(packet, buffer, caps);
        auto tcp = TcpPacketMut::new_unchecked(buffer.subspan(packet.ip.header_len()));
        // Has to follow write_packet, which writes the TCP header that holds this field. The
        // length in the sum is that of the whole uncut segment, TCP header included.
        tcp.set_checksum(checksum::pseudo_header_sum(packet.ip.src_addr(), dst, IpProtocol::Tcp,
                                                     std::uint32_t(packet.ip.payload_len())));
    });
    return std::nullopt;
}

namespace {

// What happened to the one packet a socket tried to hand over.
struct EgressAttempt {
    bool handed_over = false;
    bool device_exhausted = false;
    std::optional<DispatchError> error;
    IpAddress neighbor;
};

}  // namespace

bool Interface::socket_egress(Device& device, SocketSet& sockets) {
    bool emitted_any = false;
    bool exhausted = false;
    auto neighbor_known = [this](const IpAddress& a) { return has_neighbor(a); };
    // Poll times must be current before take_due picks the sockets, because the packets just
    // processed may have given some of them work.
    refresh_schedule(sockets);
    // Only the sockets whose poll time has come can send: for every other
    // one a dispatch would find nothing to do.
    for (const SocketHandle handle : sockets.take_due(cx_.now)) {
        if (exhausted) break;  // (still marked, so scheduled again)
        SocketItem& item = sockets.item_of(handle);
        if (!item.meta.egress_permitted(cx_.now, neighbor_known)) continue;
        sockets.touch(handle);

        EgressAttempt attempt;
        // Where the device is to cut the segment (TCP offload only).
        std::size_t segment_size = 0;
        // The sockets call this for each packet they want to send. False means it was not sent;
        // attempt records why, so the code after dispatch can tell a full device from an
        // unreachable destination.
        auto emit = [&](const Packet& packet) -> bool {
            attempt.handed_over = true;
            attempt.neighbor = packet.ip.dst_addr();
            // Asked for each packet, since the queue can fill up in the middle of a burst.
            if (!device.can_transmit(cx_.now)) {
                attempt.device_exhausted = true;
                return false;
            }
            attempt.error = dispatch_ip(device, packet, segment_size);
            return !attempt.error;
        };

        bool ok = true;
        if (auto* tcp = std::get_if<TcpSocket>(&item.socket)) {
            auto* e = &emit;
            const TcpEmit tcp_emit = [this, e, tcp, &segment_size](const IpRepr& ip, const TcpRepr& seg) {
                // A segment beyond one MSS is the device's to cut at it.
                const std::size_t mss = tcp->tx_segment_size(cx_);
                // With an MSS of 1460, a payload of 4000 octets sets 1460 and the device cuts it
                // into 1460, 1460 and 1080; a payload of exactly 1460 sets 0 and goes as it is.
                // This must be set before emit runs, which passes it to dispatch_ip.
                segment_size = seg.payload.size() > mss ? mss : 0;
                return (*e)(Packet{ip, seg});
            };
            // Up to the burst, every segment the peer's window allows goes
            // out now rather than one per poll.
            for (std::size_t n = 0; n < egress_burst_; ++n) {
                // Cleared each round, so that a dispatch with nothing left to send ends the burst.
                // For the same reason emitted_any is set inside the loop: after the last round the
                // flag may be false although segments went out.
                attempt.handed_over = false;
                ok = tcp->dispatch(cx_, tcp_emit);
                if (!ok) break;
                if (!attempt.handed_over) break;
                emitted_any = true;
            }
        } else if (auto* udp = std::get_if<UdpSocket>(&item.socket)) {
            udp->drop_leading_padding();
            ok = udp->dispatch(ip_addrs_, emit);
        } else if (auto* icmp = std::get_if<IcmpSocket>(&item.socket)) {
            icmp->drop_leading_padding();
            ok = icmp->dispatch(ip_addrs_, emit);
        }

        if (ok) {
            if (attempt.handed_over) emitted_any = true;
            continue;
        }
        // Tested first because a full device says nothing about the destination: no neighbour is
        // noted, and the loop stops at the next socket.
        if (attempt.device_exhausted) {
            iface_log::interface().debug("failed to transmit IP: device exhausted");
            exhausted = true;
            continue;
        }
        // A dispatch that fails without having offered a packet breaks the contract between socket
        // and interface. What remains after this check is an error from dispatch_ip, noted for
        // this socket alone while the others go on.
        if (!attempt.handed_over) panic("non-IP response packet");
        item.meta.neighbor_missing(cx_.now, attempt.neighbor);
    }
    return emitted_any;
}

void Interface::refresh_schedule(SocketSet& sockets) {
    auto neighbor_known = [this](const IpAddress& a) { return has_neighbor(a); };
    // No value means that only incoming traffic can wake the socket. A socket ready now gets
    // instant zero, which sorts before any later timer.
    sockets.refresh_schedule([&](const SocketItem& item) -> std::optional<Instant> {
        PollAt own = PollAt::ingress();
        if (const auto* tcp = std::get_if<TcpSocket>(&item.socket))
            own = tcp->poll_at(cx_);
        else if (const auto* udp = std::get_if<UdpSocket>(&item.socket))
            own = udp->wants_poll() ? PollAt::now() : PollAt::ingress();
        else if (const auto* icmp = std::get_if<IcmpSocket>(&item.socket))
            own = icmp->wants_poll() ? PollAt::now() : PollAt::ingress();
        const PollAt at = item.meta.poll_at(own, neighbor_known);
        if (at.is_ingress()) return std::nullopt;
        return at.is_now() ? Instant::zero() : at.instant();
    });
}

std::optional<Instant> Interface::poll_at(Instant now, SocketSet& sockets) {
    cx_.now = now;
    refresh_schedule(sockets);
    return sockets.earliest();
}

std::optional<Duration> Interface::poll_delay(Instant now, SocketSet& sockets) {
    const std::optional<Instant> at = poll_at(now, sockets);
    if (!at) return std::nullopt;
    // A time already past, including the zero of a ready socket, gives no wait rather than a
    // negative one: at 5000 ms, a timer for 5200 ms gives 200 ms and one for 4000 ms gives zero.
    return *at > now ? *at - now : Duration::zero();
}

std::optional<Packet> Interface::process_ip(SocketSet& sockets, std::span<const std::uint8_t> packet) {
    const WireResult<IpVersion> version = ip_version_of(packet);
    // A packet whose IP version cannot be read is dropped without a reply.
    if (!version) return std::nullopt;
    return *version == IpVersion::Ipv4 ? process_ipv4(sockets, packet) : process_ipv6(sockets, packet);
}

}  // namespace brindle

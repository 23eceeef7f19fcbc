// Interface: the stack's IP layer.
//
// It owns the configuration (own addresses, routes, any-address acceptance,
// device limits, the random source) and, at each poll, takes every received
// packet from the Device, checks it, hands it to the socket that owns it
// (answering what no socket takes with a TCP reset, an ICMP error or an echo
// reply), then lets each socket whose poll time has come send: one packet,
// or with a burst set, every segment its peer's window allows.
//
// The stack never fails on packet data: every malformed or refused packet is
// dropped after one trace or debug record (targets brindle::iface::...).
// StackPanic is thrown only for caller errors (a non-unicast own address, a
// handle that names no socket, ...). Single-threaded: the owner polls from
// one task and touches the sockets only between polls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "stack/common/interface_context.hpp"
#include "stack/common/ip_addrs.hpp"
#include "stack/common/packet.hpp"
#include "stack/iface/device.hpp"
#include "stack/iface/route_table.hpp"
#include "stack/iface/socket_set.hpp"
#include "stack/time.hpp"

namespace brindle {

enum class PollResult : std::uint8_t { None, SocketStateChanged };

// Why a packet could not be emitted. With the IP medium only NoRoute occurs
// (the destination is neither in an own prefix nor behind a route);
// NeighborPending belongs to link layers with address resolution.
enum class DispatchError : std::uint8_t { NoRoute, NeighborPending };
std::string_view debug_name(DispatchError e);

class Interface {
public:
    Interface(const DeviceCaps& caps, std::uint64_t seed, Instant now);

    // ---- configuration ----------------------------------------------------
    // Lets `edit(IpAddrs&)` change the own addresses, then checks them: an
    // address that is 255.255.255.255 or multicast is a caller error
    // (StackPanic "IP address <a> is not unicast").
    template <class F>
    void update_ip_addrs(F&& edit) {
        edit(ip_addrs_);
        check_ip_addrs();
    }
    const IpAddrs& ip_addrs() const { return ip_addrs_; }
    RouteTable& routes() { return routes_; }
    const RouteTable& routes() const { return routes_; }
    // Accept packets for foreign unicast addresses that route via an own address.
    void set_any_ip(bool on) { any_ip_ = on; }
    bool any_ip() const { return any_ip_; }
    const DeviceCaps& caps() const { return caps_; }
    InterfaceContext& context() { return cx_; }
    const InterfaceContext& context() const { return cx_; }

    // ---- driving ----------------------------------------------------------
    // Processes every packet the device holds, then lets every socket whose
    // poll time has come send (once, or up to the burst). SocketStateChanged
    // when a packet arrived or a socket sent.
    PollResult poll(Instant now, Device& device, SocketSet& sockets);
    // The earliest instant at which some socket wants a poll (instant 0 for
    // "at once"); nullopt when only an incoming packet can create work.
    std::optional<Instant> poll_at(Instant now, SocketSet& sockets);
    // How long the owner may wait before the next poll: zero for "at once",
    // nullopt when only an incoming packet can create work.
    std::optional<Duration> poll_delay(Instant now, SocketSet& sockets);
    // Segments one TCP socket may send in one poll (1 unless set): with more,
    // a socket sends everything its peer's window allows at once instead of
    // one segment per poll, so bulk data costs one poll per window.
    void set_egress_burst(std::size_t segments) { egress_burst_ = segments == 0 ? 1 : segments; }

    // ---- queries the sockets' hosts use -----------------------------------
    // The address can be sent to: inside an own prefix, 255.255.255.255, or
    // via a route.
    bool has_neighbor(const IpAddress& addr) const;
    std::optional<IpAddress> get_source_address(const IpAddress& dst) const { return ip_addrs_.get_source_address(dst); }

    // Handles one received IP packet and returns the reply it calls for, if
    // any (exposed for tests; poll() is the normal entry). The reply borrows
    // `packet`.
    std::optional<Packet> process_ip(SocketSet& sockets, std::span<const std::uint8_t> packet);

private:
    void check_ip_addrs() const;

    std::optional<Packet> process_ipv4(SocketSet& sockets, std::span<const std::uint8_t> packet);
    std::optional<Packet> process_ipv6(SocketSet& sockets, std::span<const std::uint8_t> packet);
    std::optional<Packet> process_icmpv4(SocketSet& sockets, const Ipv4Repr& ip, std::span<const std::uint8_t> payload);
    std::optional<Packet> process_icmpv6(SocketSet& sockets, const Ipv6Repr& ip, std::span<const std::uint8_t> payload);
    std::optional<Packet> process_tcp(SocketSet& sockets, const IpRepr& ip, std::span<const std::uint8_t> payload);
    // `quote_ip` and `quote` are the header and payload a port-unreachable
    // error quotes (for IPv6, those of the packet as received, before any
    // extension header).
    std::optional<Packet> process_udp(SocketSet& sockets, const IpRepr& ip, std::span<const std::uint8_t> payload,
                                      const IpRepr& quote_ip, std::span<const std::uint8_t> quote);
    // Every ICMP socket that accepts the message gets a copy.
    void deliver_to_icmp_sockets(SocketSet& sockets, const IpRepr& ip, const IcmpRepr& icmp) const;
    std::optional<Packet> icmpv4_reply(const Ipv4Repr& incoming, const Icmpv4Repr& message) const;
    std::optional<Packet> icmpv6_reply(const Ipv6Repr& incoming, const Icmpv6Repr& message) const;

    bool ipv4_destination_accepted(const Ipv4Address& dst) const;
    bool ipv6_destination_accepted(const Ipv6Address& dst) const;
    // Route lookup that yields a router only when it is an own address.
    bool routes_via_own_address(const IpAddress& dst) const;

    // Writes `packet` into one device buffer (the caller holds the token).
    // NoRoute when the destination cannot be reached; an IPv4 packet above
    // the MTU is dropped and counts as emitted. `segment_size` > 0: a TCP
    // segment for a device with TCP offloads to cut at that size (it may
    // then be as long as the device takes).
    std::optional<DispatchError> dispatch_ip(Device& device, const Packet& packet, std::size_t segment_size = 0);
    bool socket_egress(Device& device, SocketSet& sockets);
    // Brings every changed socket's poll time into the set's schedule.
    void refresh_schedule(SocketSet& sockets);

    DeviceCaps caps_;
    InterfaceContext cx_;
    IpAddrs ip_addrs_;
    RouteTable routes_;
    bool any_ip_ = false;
    std::size_t egress_burst_ = 1;
};

}  // namespace brindle

// The process lookup: which process owns a local TCP port, and who sent a
// UDP datagram, plus the process, connection and interface-traffic views the
// control API and the programs show. One implementation per platform, made
// by `create_sniffer`; the back ends (linux/, windows/) are private to this
// folder.
//
// No operation reports an error: a failing system query gives the empty
// result of that operation (nothing, an empty list, or zero totals). Every
// operation is a plain blocking call and may be made from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/ip_addr.hpp"
#include "platform/process_start.hpp"
#include "proto/model.hpp"
#include "sniffer/relay_holder.hpp"

namespace corvanta::sniffer {

// Octets received and sent over every non-loopback interface since the
// interfaces came up; callers derive rates from differences.
struct TrafficTotals {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    bool operator==(const TrafficTotals&) const = default;
};

// One TCP connection as its owner's socket sees it. For a captured flow the
// local end is the adapter's address and the application's port, the remote
// end the destination it dialled. For a datagram, where it came from (local)
// and where it went (remote).
struct SocketEnds {
    base::SocketAddr local;
    base::SocketAddr remote;  // unspecified for a listener
    bool operator==(const SocketEnds&) const = default;
};

// A listening socket as the checks of a proxy on this computer see it.
struct Listener {
    // The account that holds it (Linux: the socket's user); none where the
    // system does not tell (Windows).
    std::optional<std::uint32_t> account;
    bool operator==(const Listener&) const = default;
};

// A listener that the holder of a connection also holds (served_listener).
struct ServedListener {
    std::size_t index = 0;  // its position among the addresses asked about
    Listener listener;
    bool operator==(const ServedListener&) const = default;
};

class ProcessSniffer {
public:
    virtual ~ProcessSniffer() = default;

    // The owner of the IPv4 TCP socket bound to this local address and port
    // (the one also connected to `remote` when several are), cached for a
    // short while. A port alone does not name a socket: the engine's own
    // upstream connection may hold the same port number on the physical
    // card's address as a captured application does on the adapter's.
    // Linux also names the user the socket belongs to (ProcessInfo::uid).
    virtual std::optional<proto::ProcessInfo> lookup_by_local_port(const SocketEnds& connection) = 0;

    // The same answer when it can be had at once, without blocking work: a
    // fresh cached answer, or one quick question to the kernel about this
    // socket and a process that holds it already known. No value when only a
    // system table read or a walk over processes would tell; the caller then
    // calls `lookup_by_local_port` where blocking is allowed. The default
    // knows no quick way.
    virtual std::optional<std::optional<proto::ProcessInfo>> quick_lookup(const SocketEnds& connection) {
        (void)connection;
        return std::nullopt;
    }

    // Who holds the TCP connection with exactly these ends (a connection of
    // this computer, seen from its owner's side), as a program started on
    // its behalf must run: Linux the socket's user id, Windows the owning
    // process. Nothing when no such connection is found. Never cached: the
    // answer decides rights and must be the connection's now. The default
    // knows no owner.
    virtual std::optional<platform::Requester> connection_owner(const SocketEnds& connection) {
        (void)connection;
        return std::nullopt;
    }

    // Who sent a UDP datagram from `datagram.local` to `datagram.remote`
    // (IPv4): the holder of the socket an answer would reach, as for
    // `connection_owner` (Linux the socket's user, Windows the owning
    // process). Nothing when no such socket is left (its sender closed it).
    // Never cached: a port is soon another socket's. The default knows none.
    virtual std::optional<platform::Requester> datagram_owner(const SocketEnds& datagram) {
        (void)datagram;
        return std::nullopt;
    }

    // The same answer when it can be had at once, by one quick question to
    // the kernel; no value when only a table read would tell (the caller
    // then asks `datagram_owner` where blocking is allowed). The default
    // knows no quick way.
    virtual std::optional<std::optional<platform::Requester>> quick_datagram_owner(const SocketEnds& datagram) {
        (void)datagram;
        return std::nullopt;
    }

    // The process that holds the TCP connection with exactly these ends,
    // with its image: who is really at the other end of a request (a relay
    // of ours, say). A process whose image cannot be read still gives its
    // pid. Never cached, for the same reason. The default knows none.
    virtual std::optional<proto::ProcessInfo> connection_process(const SocketEnds& connection) {
        (void)connection;
        return std::nullopt;
    }

    // The listening TCP socket that a connection to `address` reaches (a
    // proxy's on this computer, at the address and port it is configured
    // on), chosen as the system chooses (sniffer/listener_choice.hpp): a
    // listener at another address of the same port is not it. Nothing when
    // none listens there. Never cached. The default knows none.
    virtual std::optional<Listener> listener_at(const base::SocketAddr& address) {
        (void)address;
        return std::nullopt;
    }

    // Which of `addresses` the process that holds the TCP connection with
    // exactly these ends also listens at (the listener that listener_at
    // names): the first of them, with that listener's account. That process
    // is known by something its pid cannot be recycled into, not by the pid
    // alone: Linux reads both sockets through one open /proc/<pid>/fd and
    // knows it by pid and start time; Windows finds both owners in one
    // snapshot of the TCP table. Nothing when it listens at none of them.
    // The default knows none.
    virtual std::optional<ServedListener> served_listener(const SocketEnds& connection,
                                                          std::span<const base::SocketAddr> addresses) {
        (void)connection;
        (void)addresses;
        return std::nullopt;
    }

    // Which of the processes that can relay a request holds the TCP
    // connection with exactly these ends (seen from the holder's side):
    // this process or a relay of ours by its image first, else a process
    // that listens at one of the proxies' addresses (the first of them it
    // serves). Nothing when none of them holds it. Never cached: the answer
    // decides what a request may do. The default finds the holder with
    // `connection_process` and judges it with `served_listener`; a back end
    // that would have to search every process for the holder looks among
    // the candidates only.
    virtual std::optional<RelayHolder> relay_holding(const SocketEnds& connection,
                                                     const RelayCandidates& candidates);

    // Every running process, sorted by lower-cased name.
    virtual std::vector<proto::ProcessInfo> list_processes() = 0;

    // One record per current IPv4 TCP connection (listeners left out), in the
    // order of the system table.
    virtual std::vector<proto::FlowMeta> list_connections() = 0;

    // How many records `list_connections` would give, without looking for
    // their owners: a count costs the table's read alone. The default lists
    // them.
    virtual std::size_t count_connections() { return list_connections().size(); }

    virtual TrafficTotals total_traffic() = 0;
};

// A new lookup of this platform's kind with an empty cache.
std::unique_ptr<ProcessSniffer> create_sniffer();

}  // namespace corvanta::sniffer

template <>
struct std::hash<corvanta::sniffer::SocketEnds> {
    std::size_t operator()(const corvanta::sniffer::SocketEnds& e) const noexcept {
        const std::size_t l = std::hash<corvanta::base::SocketAddr>{}(e.local);
        return l ^ (std::hash<corvanta::base::SocketAddr>{}(e.remote) + 0x9e3779b97f4a7c15ULL + (l << 6) + (l >> 2));
    }
};

// The kernel's socket diagnostics (NETLINK_SOCK_DIAG) for the owner lookup:
// one TCP (or UDP) socket asked for by both its ends, instead of a read of
// the whole table. Reading /proc/net/tcp makes the kernel walk every TCP
// socket of the host, in every namespace, for each new flow; a request by
// 4-tuple is one hash lookup. And for the listings, every socket in one
// walk instead of the two of /proc/net/tcp and tcp6.
//
// Every call reports "diagnostics unusable" (no value) when the kernel does
// not offer them or the exchange fails; the caller then reads /proc.
// Thread-safe: each thread keeps its own netlink socket.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sniffer/proc_net_tcp.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::sniffer::linux_diag {

// The socket the kernel finds for a segment that arrives at `connection.local`
// from `connection.remote`: the connection itself (established, closing or
// TIME_WAIT), else a listener on the local end; an empty inner value when
// there is neither.
std::optional<std::optional<ProcNetTcpRow>> find_socket(const SocketEnds& connection);

// The UDP socket that sent a datagram from `datagram.local` to
// `datagram.remote`: the one the kernel would deliver an answer to
// (connected to the remote end or to nothing, bound to the local address or
// to every address); an empty inner value when there is none. Its row's
// state means nothing.
std::optional<std::optional<ProcNetTcpRow>> find_udp_socket(const SocketEnds& datagram);

// Every TCP socket whose local port is `port`, IPv4 sockets first, then
// IPv6 ones (which carry the dual-stack sockets), each in the kernel's order.
std::optional<std::vector<ProcNetTcpRow>> sockets_on_port(std::uint16_t port);

// The listening sockets of `port`, in the same order. Only the kernel's
// table of listeners is looked through, not every connection of the host
// as for the dump above: far cheaper where many connections are open.
std::optional<std::vector<ProcNetTcpRow>> listeners_on_port(std::uint16_t port);

// Every TCP socket of this network namespace, IPv4 sockets first, then
// IPv6 ones (each in the kernel's order), in one walk of the kernel's table
// of connections, which holds those of every namespace: a read of
// /proc/net/tcp and tcp6, or a dump of each family, walks it twice.
std::optional<std::vector<ProcNetTcpRow>> all_sockets();

// What one received part of the kernel's reply said. more: a dump goes on
// in the next part; missing: the kernel has no diagnostics for the request's
// protocol; failed: an error, or a message cut short.
enum class ReplyPart { more, done, missing, failed };

// Reads one received part of the reply to request `seq` (a dump's when
// `dump`), adding the sockets it names to `out`. Messages of other requests
// are passed over.
ReplyPart read_reply_part(std::span<const std::uint8_t> part, std::uint32_t seq, bool dump,
                          std::vector<ProcNetTcpRow>& out);

}  // namespace corvanta::sniffer::linux_diag

// Reading the Linux kernel's TCP socket tables (/proc/net/tcp and
// /proc/net/tcp6) from their text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ip_addr.hpp"
#include "sniffer/tcp_row.hpp"

namespace corvanta::sniffer {

struct ProcNetTcpRow {
    TcpState state = TcpState::Unknown;
    base::SocketAddr local;
    base::SocketAddr remote;
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;  // 0 when no socket holds the row (TIME_WAIT and the like)
    bool operator==(const ProcNetTcpRow&) const = default;
};

// The kernel's state number (the "st" column) as a TcpState.
TcpState tcp_state_from_linux(unsigned code);

// Every well-formed row of a /proc/net/tcp or /proc/net/tcp6 text, in order
// (also of /proc/net/udp and udp6, which have the same columns).
// The heading line and lines that do not parse are skipped. Addresses are
// printed by the kernel as native-order 32-bit words, so this reads them the
// way the host that wrote them stores them.
std::vector<ProcNetTcpRow> parse_proc_net_tcp(std::string_view text);

// The row's endpoints as IPv4 socket addresses: IPv4 rows as they are, rows of
// dual-stack sockets when the local address is IPv4-mapped (and the remote one
// mapped or unspecified). Nothing for genuine IPv6 connections, which the
// lookup does not cover.
struct Ipv4Endpoints {
    base::SocketAddr local;
    base::SocketAddr remote;
};
std::optional<Ipv4Endpoints> ipv4_endpoints(const ProcNetTcpRow& row);

}  // namespace corvanta::sniffer

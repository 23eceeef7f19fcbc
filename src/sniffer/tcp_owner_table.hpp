// The Windows IPv4 TCP owner table (GetExtendedTcpTable with
// TCP_TABLE_OWNER_PID_ALL) and UDP owner table decoded from their bytes, and
// the two-call protocol that fetches them. Plain byte work, so it is built
// and tested on every host; only the system calls themselves are Windows
// code.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sniffer/tcp_row.hpp"
#include "sniffer/udp_binding.hpp"

namespace corvanta::sniffer {

// Win32 status codes the fetch tells apart.
inline constexpr std::uint32_t kWinNoError = 0;
inline constexpr std::uint32_t kWinInsufficientBuffer = 122;

// A MIB_TCP_STATE value (1 = closed ... 12 = delete TCB) as a TcpState.
TcpState tcp_state_from_mib(std::uint32_t code);

// The rows of a MIB_TCPTABLE_OWNER_PID buffer: a 32-bit row count, then rows
// of six 32-bit words (state, local address, local port, remote address,
// remote port, owning pid). Only as many rows as both the count and the
// buffer allow are read. Counts and states are little-endian words;
// addresses and ports are in network order (the port in the word's first two
// bytes, the rest ignored).
std::vector<TcpRow> decode_tcp_owner_table(std::span<const std::uint8_t> buffer);

// The rows of a MIB_UDPTABLE_OWNER_PID buffer (GetExtendedUdpTable with
// UDP_TABLE_OWNER_PID): a 32-bit row count, then rows of three 32-bit words
// (local address, local port, owning pid), read as above; the table lists
// no remote end, so every row counts as connected to nothing.
std::vector<UdpBinding> decode_udp_owner_table(std::span<const std::uint8_t> buffer);

// One call of the table function: fills `buffer` (null for the size probe)
// and updates `size` with the bytes needed; returns a Win32 status.
using TableCall = std::function<std::uint32_t(std::uint8_t* buffer, std::uint32_t& size)>;

// Probes the size, then fills a buffer of that size. When the table grew in
// between (ERROR_INSUFFICIENT_BUFFER with a larger size) it tries again with
// the new size, up to `max_fills` fills. Empty when the table is empty or a
// call fails.
std::vector<std::uint8_t> fetch_growing_table(const TableCall& call, int max_fills = 4);

}  // namespace corvanta::sniffer

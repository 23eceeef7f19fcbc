// One row of the system's TCP table with its owning process, in the same shape
// on every platform, and the selections the lookup makes over such rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/ip_addr.hpp"
#include "proto/model.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::sniffer {

enum class TcpState {
    Closed,
    Listen,
    SynSent,
    SynReceived,
    Established,
    FinWait1,
    FinWait2,
    CloseWait,
    Closing,
    LastAck,
    TimeWait,
    DeleteTcb,
    NewSynReceived,
    Unknown,
};

struct TcpRow {
    TcpState state = TcpState::Unknown;
    base::SocketAddr local;
    base::SocketAddr remote;
    std::uint32_t pid = 0;  // 0 when the owner is unknown
    bool operator==(const TcpRow&) const = default;
};

// The owner of the socket at `connection.local` (address and port). Rows in
// TIME_WAIT and rows without an owner (pid 0) are passed over: they belong to
// connections that have already closed, and a new connection reusing the
// port would otherwise be charged to whoever held it before (or to the idle
// process). When several sockets share that local end (a listener's accepted
// connections, or ports reused towards other peers) the one connected to
// `connection.remote` wins, else the first.
std::optional<std::uint32_t> owner_pid_for_socket(std::span<const TcpRow> rows, const SocketEnds& connection);

// The owner of the connection with exactly these two ends (listeners,
// TIME_WAIT rows and rows without an owner passed over), never a neighbour
// on the same local end.
std::optional<std::uint32_t> owner_pid_of_connection(std::span<const TcpRow> rows, const SocketEnds& connection);

// The position among `addresses` of the first that the owner of the
// connection with exactly these ends also listens at (the listening rows a
// connection to it reaches: sniffer/listener_choice.hpp). One table names
// both owners at one moment, so they are one process whatever its pid
// becomes later. Nothing when that owner is unknown or listens at none.
std::optional<std::size_t> served_listener_in(std::span<const TcpRow> rows, const SocketEnds& connection,
                                              std::span<const base::SocketAddr> addresses);

// Whether a row is one of the connections that are listed and counted: it
// has a remote address and a remote port (listeners are left out), in any
// state.
bool is_listed_connection(const TcpRow& row);

// How many rows are listed connections: what the listing below would hold,
// without an owner looked up.
std::size_t count_connections(std::span<const TcpRow> rows);

// One FlowMeta per listed connection, in table order. `process_for_pid`
// decides which owners are reported; it is asked once per owner, however
// many connections that owner holds (each ask reads an image).
using ProcessForPid = std::function<std::optional<proto::ProcessInfo>(std::uint32_t pid)>;
std::vector<proto::FlowMeta> connections_from_rows(std::span<const TcpRow> rows,
                                                   const ProcessForPid& process_for_pid);

// The process `info_of` names, or its pid alone under the name "unknown"
// when it names none (an image that cannot be read): a holder found is
// reported all the same.
proto::ProcessInfo process_or_pid(const ProcessForPid& info_of, std::uint32_t pid);

}  // namespace corvanta::sniffer

/*
 * Answers ownership questions over one already read TCP table, without any system call of its own.
 * Two searches map a connection to a pid, one loosely and one by both ends; the served-listener
 * search builds on the strict one. The listing turns rows into flow records and asks the caller's
 * function to name their owners.
 */
#include "sniffer/tcp_row.hpp"

#include "sniffer/listener_choice.hpp"

#include <algorithm>
#include <unordered_map>

namespace corvanta::sniffer {

std::optional<std::uint32_t> owner_pid_for_socket(std::span<const TcpRow> rows, const SocketEnds& connection) {
    std::optional<std::uint32_t> first;
    for (const auto& row : rows) {
        if (row.local.port != connection.local.port || row.local.ip != connection.local.ip) continue;
        if (row.state == TcpState::TimeWait || row.pid == 0) continue;
        if (row.remote.ip == connection.remote.ip && row.remote.port == connection.remote.port) return row.pid;
        // Only a fallback: the scan goes on, since a later row may match the remote end too.
        if (!first) first = row.pid;
    }
    return first;
}

std::optional<std::uint32_t> owner_pid_of_connection(std::span<const TcpRow> rows, const SocketEnds& connection) {
    for (const auto& row : rows) {
        if (row.state == TcpState::TimeWait || row.state == TcpState::Listen || row.pid == 0) continue;
        if (row.local == connection.local && row.remote == connection.remote) return row.pid;
    }
    return std::nullopt;
}

std::optional<std::size_t> served_listener_in(std::span<const TcpRow> rows, const SocketEnds& connection,
                                              std::span<const base::SocketAddr> addresses) {
    const auto owner = owner_pid_of_connection(rows, connection);
    if (!owner) return std::nullopt;
    // Both lists grow in step, so a position from reached_listeners, which sees only `locals`,
    // also picks the row in `listening`.
    std::vector<const TcpRow*> listening;
    std::vector<base::SocketAddr> locals;
    for (const auto& row : rows) {
        if (row.state != TcpState::Listen) continue;
        listening.push_back(&row);
        locals.push_back(row.local);
    }
    // Addresses form the outer loop so that their order decides, not the table's: if the owner
    // listens at the second and third, the answer is 1.
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        for (const std::size_t at : reached_listeners(locals, addresses[i]))
            if (listening[at]->pid == *owner) return i;
    }
    return std::nullopt;
}

bool is_listed_connection(const TcpRow& row) { return !row.remote.ip.is_unspecified() && row.remote.port != 0; }

std::size_t count_connections(std::span<const TcpRow> rows) {
    return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), &is_listed_connection));
}

std::vector<proto::FlowMeta> connections_from_rows(std::span<const TcpRow> rows,
                                                   const ProcessForPid& process_for_pid) {
    std::vector<proto::FlowMeta> out;
    std::unordered_map<std::uint32_t, std::optional<proto::ProcessInfo>> named;
    for (const auto& row : rows) {
        if (!is_listed_connection(row)) continue;
        // An empty answer is remembered as well, so an owner that cannot be named is not asked
        // about again: rows with pids 7, 7 and 9 cost two calls.
        auto [owner, fresh] = named.try_emplace(row.pid);
        if (fresh) owner->second = process_for_pid(row.pid);
        proto::FlowMeta meta;
        // Copied, not moved, because later rows of the same pid read this entry again.
        meta.process = owner->second;
        meta.source = row.local;
        meta.target = proto::TargetAddr(row.remote);
        meta.transport = proto::Transport::Tcp;
        out.push_back(std::move(meta));
    }
    return out;
}

proto::ProcessInfo process_or_pid(const ProcessForPid& info_of, std::uint32_t pid) {
    if (auto info = info_of(pid)) return std::move(*info);
    proto::ProcessInfo pid_only;
    pid_only.name = "unknown";
    pid_only.pid = pid;
    return pid_only;
}

}  // namespace corvanta::sniffer

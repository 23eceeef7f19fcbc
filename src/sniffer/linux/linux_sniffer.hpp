// The process lookup on Linux: the kernel's socket diagnostics (netlink) for
// the owner of one connection, the TCP tables under /proc/net for the rest
// (and for the owner where the diagnostics are missing), the socket links
// under /proc/<pid>/fd, the process images and /proc/net/dev.
//
// Private to this folder (and its tests): everyone else makes a lookup with
// `create_sniffer` (sniffer/process_sniffer.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/reused_value.hpp"
#include "sniffer/port_owner_cache.hpp"
#include "sniffer/proc_net_tcp.hpp"
#include "sniffer/process_sniffer.hpp"
#include "sniffer/tcp_row.hpp"

#include "relay_search.hpp"
#include "serving_processes.hpp"
#include "socket_owner_index.hpp"

namespace corvanta::sniffer {

// Where the owner of one connection is looked up: the kernel's socket
// diagnostics (falling back to /proc when the kernel has none), or only the
// /proc tables.
enum class OwnerSource { Diagnostics, ProcTables };

// An IPv4 view of one row of the kernel's tables (IPv4 sockets first, then
// dual-stack sockets carrying IPv4), its socket inode still to be resolved
// to a pid.
struct KernelRow {
    TcpRow row;
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;  // the user the socket belongs to
};

class LinuxSniffer final : public ProcessSniffer {
public:
    explicit LinuxSniffer(PortOwnerCache::Clock clock = &std::chrono::steady_clock::now,
                          OwnerSource source = OwnerSource::Diagnostics);

    std::optional<proto::ProcessInfo> lookup_by_local_port(const SocketEnds& connection) override;
    std::optional<std::optional<proto::ProcessInfo>> quick_lookup(const SocketEnds& connection) override;
    std::optional<platform::Requester> connection_owner(const SocketEnds& connection) override;
    // The socket's user, by the kernel's socket diagnostics, else from the
    // UDP tables under /proc.
    std::optional<platform::Requester> datagram_owner(const SocketEnds& datagram) override;
    std::optional<std::optional<platform::Requester>> quick_datagram_owner(const SocketEnds& datagram) override;
    std::optional<Listener> listener_at(const base::SocketAddr& address) override;
    std::optional<ServedListener> served_listener(const SocketEnds& connection,
                                                  std::span<const base::SocketAddr> addresses) override;
    // Among the candidates only (linux_proc::RelaySearch).
    std::optional<RelayHolder> relay_holding(const SocketEnds& connection,
                                             const RelayCandidates& candidates) override;
    std::vector<proto::ProcessInfo> list_processes() override;
    // Listings and counts read the kernel's tables at most once per
    // kListingTableReuse, whoever asks (a read begun less than that ago
    // answers): the kernel keeps the connections of every network namespace
    // in one table and walks it whole for each read, so one costs as much as
    // the connections the whole computer holds, and any local account may
    // ask for listings as often as it likes. A read is one walk of that
    // table through the socket diagnostics (linux_diag::all_sockets), not
    // two as for /proc/net/tcp and tcp6, unless they are missing. Owners through the index of
    // remembered owners, with a walk over every process at a bounded rate
    // (SocketOwnerIndex::listing_owners). Each connection carries the user
    // its socket belongs to (FlowMeta::socket_uid).
    static constexpr std::chrono::seconds kListingTableReuse{1};
    std::vector<proto::FlowMeta> list_connections() override;
    std::size_t count_connections() override;
    TrafficTotals total_traffic() override;

    // Name (the image's file name), image path and pid of a process; nothing
    // when its image cannot be read (kernel threads, processes gone or not
    // ours to inspect).
    static std::optional<proto::ProcessInfo> process_info_for_pid(std::uint32_t pid);

    // Descriptors of processes read so far to find owners and relays (what a
    // lookup, a listing or a relay check costs).
    std::uint64_t descriptors_read() const {
        return owners_.descriptors_read() + relays_.descriptors_read() + serving_.descriptors_read();
    }
    // Walks over every process's descriptors made to find owners so far.
    std::uint64_t owner_walks() const { return owners_.walks(); }

private:
    // The kernel's row of the live connection with exactly these ends
    // (neither listening nor in TIME-WAIT, with a socket inode).
    std::optional<ProcNetTcpRow> connection_row(const SocketEnds& connection);

    // The owner by the kernel's socket diagnostics: the socket asked for by
    // its two ends, and only when that is not it, the sockets of its port.
    // No value when the diagnostics cannot be used. `uid` receives the
    // socket's user when the socket itself was found.
    std::optional<std::optional<std::uint32_t>> owner_by_diagnostics(const SocketEnds& connection,
                                                                     std::optional<std::uint32_t>& uid);

    // The listening sockets of a port, IPv4 and IPv6 ones.
    std::vector<ProcNetTcpRow> listener_rows(std::uint16_t port);

    // The listening sockets a connection to `address` reaches
    // (sniffer/listener_choice.hpp) and the account of the first.
    struct Reached {
        std::vector<std::uint64_t> inodes;
        std::optional<std::uint32_t> account;
    };
    Reached reached_listener(const base::SocketAddr& address);

    // The rows listings and counts read, both tables.
    std::shared_ptr<const std::vector<KernelRow>> listing_rows();

    PortOwnerCache cache_;
    OwnerSource source_;
    base::ReusedValue<std::shared_ptr<const std::vector<KernelRow>>> listing_table_;
    linux_proc::SocketOwnerIndex owners_;  // for lookups of single ports and listings
    linux_proc::RelaySearch relays_;
    linux_proc::ServingProcesses serving_;
};

}  // namespace corvanta::sniffer

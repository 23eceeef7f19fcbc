/*
 * Finds which process or user stands behind a socket on Linux. A socket's endpoints lead to its
 * kernel row, the row's inode leads to a holding pid, and the pid leads to an image path and name.
 * Rows come from socket diagnostics when that source is selected, with the text tables under /proc
 * as the fallback. Lookups by port go through a cache, and listing and counting share one briefly
 * reused table. The quick variants give up instead of falling back to slower reads.
 */
#include "linux_sniffer.hpp"

#include <algorithm>
#include <initializer_list>
#include <unordered_set>

#include "base/logger_of.hpp"
#include "platform/linux/unique_fd.hpp"
#include "sniffer/interface_counters.hpp"
#include "sniffer/listener_choice.hpp"
#include "sniffer/proc_net_tcp.hpp"
#include "sniffer/process_order.hpp"
#include "sniffer/udp_binding.hpp"

#include "proc_fs.hpp"
#include "sock_diag.hpp"

namespace corvanta::sniffer {

namespace {

constexpr char kLogTarget[] = "corvanta_sniffer::linux";
constexpr auto lg = &base::log::logger_of<kLogTarget>;

constexpr const char* kIpv4Table = "/proc/net/tcp";
constexpr const char* kIpv6Table = "/proc/net/tcp6";

// Rows whose ends have no IPv4 form are dropped, so the output can grow by less than the input and
// callers must check its size. The pid starts at 0, meaning no owner found yet.
void append_kernel_rows(const std::vector<ProcNetTcpRow>& rows, std::vector<KernelRow>& out) {
    for (const auto& r : rows) {
        const auto ends = ipv4_endpoints(r);
        if (!ends) continue;
        out.push_back(KernelRow{TcpRow{r.state, ends->local, ends->remote, 0}, r.inode, r.uid});
    }
}

// Rows keep the order of the files given. A result can be empty either because nothing was listed
// or because no file could be read.
std::vector<KernelRow> read_kernel_rows(std::initializer_list<const char*> files) {
    std::vector<KernelRow> out;
    for (const char* file : files) {
        const auto text = linux_proc::read_text_file(file);
        if (!text) continue;  // no IPv6 in this kernel, for one
        append_kernel_rows(parse_proc_net_tcp(*text), out);
    }
    return out;
}

// The rows of local port `port`, with owners filled in through the index.
std::vector<TcpRow> owned_rows(std::vector<KernelRow> kernel, std::uint16_t port,
                               linux_proc::SocketOwnerIndex& index) {
    // Inodes are gathered first so that the index is asked once for the whole set instead of once
    // per row.
    std::unordered_set<std::uint64_t> wanted;
    std::vector<KernelRow> selected;
    for (auto& k : kernel) {
        if (k.row.local.port != port) continue;
        // Inode 0 identifies no socket. Such a row stays in the result with pid 0, so the choice
        // among rows still sees it.
        if (k.inode != 0) wanted.insert(k.inode);
        selected.push_back(k);
    }
    const auto owners = index.owners(wanted);
    std::vector<TcpRow> rows;
    rows.reserve(selected.size());
    for (auto& k : selected) {
        if (k.inode != 0) {
            if (auto it = owners.find(k.inode); it != owners.end()) k.row.pid = it->second;
        }
        rows.push_back(k.row);
    }
    return rows;
}

std::vector<TcpRow> read_tcp_rows(std::uint16_t port, linux_proc::SocketOwnerIndex& index,
                                  std::initializer_list<const char*> files) {
    return owned_rows(read_kernel_rows(files), port, index);
}

}  // namespace

// The outer optional tells whether diagnostics could answer at all; if empty, the caller turns to
// the tables. The inner one is the owner, empty when the answer is that none was found. `uid` is
// set just when the exact connection was resolved.
std::optional<std::optional<std::uint32_t>> LinuxSniffer::owner_by_diagnostics(const SocketEnds& connection,
                                                                             std::optional<std::uint32_t>& uid) {
    const auto found = linux_diag::find_socket(connection);
    if (!found) return std::nullopt;
    if (*found) {
        // The connection itself, as it almost always is for a captured flow:
        // one inode to resolve.
        std::vector<KernelRow> one;
        append_kernel_rows({**found}, one);
        // The size test comes first because the row may have been dropped in conversion. The ends
        // are compared again, so a reply for some other socket is not taken for this one.
        if (one.size() == 1 && one[0].row.local == connection.local && one[0].row.remote == connection.remote &&
            one[0].row.state != TcpState::TimeWait && one[0].inode != 0) {
            const auto owners = owners_.owners({one[0].inode});
            // An inode without a known holder falls through to the search over the whole port.
            if (auto it = owners.find(one[0].inode); it != owners.end() && it->second != 0) {
                uid = (**found).uid;
                return it->second;
            }
        }
    }
    // Not that socket (gone, closing, or owned by nobody we can see): every
    // socket on the local port, chosen among as the table would be.
    auto on_port = linux_diag::sockets_on_port(connection.local.port);
    if (!on_port) return std::nullopt;
    std::vector<KernelRow> kernel;
    append_kernel_rows(*on_port, kernel);
    // `uid` stays unset on this path, since the chosen row need not be the connection's own; the
    // caller then takes the user from the process.
    return owner_pid_for_socket(owned_rows(std::move(kernel), connection.local.port, owners_), connection);
}


// The port cache, the listing table and the owner index all run on the same clock.
LinuxSniffer::LinuxSniffer(PortOwnerCache::Clock clock, OwnerSource source)
    : cache_(kLogTarget, clock), source_(source), listing_table_(kListingTableReuse, clock), owners_(clock) {}

// An unreadable image means no result here; listing has its own fallback for that case. The user
// is left for the caller to fill in.
std::optional<proto::ProcessInfo> LinuxSniffer::process_info_for_pid(std::uint32_t pid) {
    auto image = linux_proc::process_image(pid);
    if (!image) return std::nullopt;
    proto::ProcessInfo info;
    // The name has to be taken before the path is moved into the result.
    info.name = image->filename().string();
    if (info.name.empty()) info.name = "unknown";
    info.path = std::move(*image);
    info.pid = pid;
    return info;
}

std::optional<proto::ProcessInfo> LinuxSniffer::lookup_by_local_port(const SocketEnds& connection) {
    return cache_.lookup(connection, [this, &connection]() -> std::optional<proto::ProcessInfo> {
        std::optional<std::uint32_t> pid;
        std::optional<std::uint32_t> uid;
        std::optional<std::optional<std::uint32_t>> by_diag;
        if (source_ == OwnerSource::Diagnostics) by_diag = owner_by_diagnostics(connection, uid);
        // An answer with no owner also lands here and ends the search: the tables are read when
        // diagnostics failed, not when they found nobody.
        if (by_diag) {
            pid = *by_diag;
        } else {
            // Without socket diagnostics: the tables under /proc. Each read
            // walks the kernel's whole socket hash, which costs far more than
            // the rows. When the IPv4 table already names an owner the
            // dual-stack rows that would follow it cannot change the answer.
            const std::uint16_t port = connection.local.port;
            pid = owner_pid_for_socket(read_tcp_rows(port, owners_, {kIpv4Table}), connection);
            if (!pid) pid = owner_pid_for_socket(read_tcp_rows(port, owners_, {kIpv6Table}), connection);
        }
        if (!pid) return std::nullopt;
        auto info = process_info_for_pid(*pid);
        // Without the socket's own row, its owner's user stands for it.
        if (info) info->uid = uid ? uid : linux_proc::process_uid(*pid);
        return info;
    });
}

// Nothing means the question stays open and the full lookup is needed. This path asks for the one
// socket and a quickly known holder; it does not search the port or read the tables.
std::optional<std::optional<proto::ProcessInfo>> LinuxSniffer::quick_lookup(const SocketEnds& connection) {
    if (source_ != OwnerSource::Diagnostics) return std::nullopt;
    return cache_.lookup_if(connection, [this, &connection]() -> PortOwnerCache::MaybeOwner {
        const auto found = linux_diag::find_socket(connection);
        if (!found || !*found) return std::nullopt;
        std::vector<KernelRow> one;
        append_kernel_rows({**found}, one);
        // The same conditions as in the full lookup, turned round: a dropped row, other ends,
        // TIME_WAIT or a zero inode all leave the question open.
        if (one.size() != 1 || one[0].row.local != connection.local || one[0].row.remote != connection.remote ||
            one[0].row.state == TcpState::TimeWait || one[0].inode == 0)
            return std::nullopt;
        const auto pid = owners_.quick_owner(one[0].inode);
        if (!pid || *pid == 0) return std::nullopt;
        auto info = process_info_for_pid(*pid);
        // A pid without a readable image, perhaps because the process just exited, is also left to
        // the full lookup.
        if (!info) return std::nullopt;
        info->uid = (**found).uid;
        return PortOwnerCache::MaybeOwner(std::move(info));
    });
}

// Finds the socket of one established or closing connection. Both ends must match after conversion
// to IPv4, so an IPv6 row can stand for an IPv4 connection. Callers use the row's user and inode.
std::optional<ProcNetTcpRow> LinuxSniffer::connection_row(const SocketEnds& connection) {
    auto is_it = [&connection](const ProcNetTcpRow& r) {
        const auto ends = ipv4_endpoints(r);
        // Listeners and TIME_WAIT sockets are excluded, and the inode must be nonzero because
        // callers search for its holder.
        return ends && ends->local == connection.local && ends->remote == connection.remote &&
               r.state != TcpState::TimeWait && r.state != TcpState::Listen && r.inode != 0;
    };
    if (source_ == OwnerSource::Diagnostics) {
        // If diagnostics answer, that answer is final, even when no row fits. The tables are read
        // when the query itself failed or the other source is selected.
        if (const auto found = linux_diag::find_socket(connection)) {
            if (*found && is_it(**found)) return **found;
            return std::nullopt;
        }
    }
    for (const char* table : {kIpv4Table, kIpv6Table}) {
        const auto text = linux_proc::read_text_file(table);
        if (!text) continue;
        for (const auto& r : parse_proc_net_tcp(*text))
            if (is_it(r)) return r;
    }
    return std::nullopt;
}

std::optional<platform::Requester> LinuxSniffer::connection_owner(const SocketEnds& connection) {
    // The user id comes with the socket itself, whoever holds it now.
    const auto row = connection_row(connection);
    if (!row) return std::nullopt;
    // No process is looked up, so this works for sockets whose holder cannot be seen.
    platform::Requester who;
    who.uid = row->uid;
    return who;
}

// Three outcomes: an empty outer value means the tables must be asked, an empty inner value means
// no such socket was found, and otherwise the socket's user is given.
std::optional<std::optional<platform::Requester>> LinuxSniffer::quick_datagram_owner(const SocketEnds& datagram) {
    if (source_ != OwnerSource::Diagnostics) return std::nullopt;
    const auto found = linux_diag::find_udp_socket(datagram);
    if (!found) return std::nullopt;
    if (!*found) return std::optional<platform::Requester>();
    platform::Requester who;
    who.uid = (*found)->uid;
    return std::optional<platform::Requester>(who);
}

std::optional<platform::Requester> LinuxSniffer::datagram_owner(const SocketEnds& datagram) {
    // Tests the outer value, so a definite "no socket" is returned as it is, without reading the
    // tables.
    if (auto quick = quick_datagram_owner(datagram)) return *quick;
    std::vector<UdpBinding> table;
    for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
        const auto text = linux_proc::read_text_file(file);
        if (!text) continue;
        // Both tables are collected before choosing, so IPv4 and IPv6 bindings are weighed
        // together. The TCP parser serves here because the UDP tables share its column layout.
        for (const auto& r : parse_proc_net_tcp(*text)) table.push_back(UdpBinding{r.local, r.remote, r.uid});
    }
    const auto uid = datagram_sender(table, datagram);
    if (!uid) return std::nullopt;
    platform::Requester who;
    who.uid = *uid;
    return who;
}

// An empty result from diagnostics counts as an answer; the tables are read when no answer came.
std::vector<ProcNetTcpRow> LinuxSniffer::listener_rows(std::uint16_t port) {
    std::optional<std::vector<ProcNetTcpRow>> rows;
    if (source_ == OwnerSource::Diagnostics) rows = linux_diag::listeners_on_port(port);
    if (!rows) {
        rows.emplace();
        for (const char* table : {kIpv4Table, kIpv6Table}) {
            const auto text = linux_proc::read_text_file(table);
            if (!text) continue;
            for (const auto& r : parse_proc_net_tcp(*text))
                if (r.local.port == port) rows->push_back(r);
        }
    }
    // Applied to rows from either source, so callers get listening sockets on this port with a
    // usable inode whichever way they were read.
    std::erase_if(*rows, [port](const ProcNetTcpRow& r) {
        return r.state != TcpState::Listen || r.local.port != port || r.inode == 0;
    });
    // The explicit move is needed: the vector sits inside an optional, and returning it plainly
    // would copy it.
    return std::move(*rows);
}

LinuxSniffer::Reached LinuxSniffer::reached_listener(const base::SocketAddr& address) {
    const std::vector<ProcNetTcpRow> rows = listener_rows(address.port);
    std::vector<base::SocketAddr> locals;
    locals.reserve(rows.size());
    // `locals` runs parallel to `rows`, so the indices chosen below serve for both. Skipping a row
    // here would pair addresses with the wrong inodes.
    for (const auto& r : rows) locals.push_back(r.local);
    Reached reached;
    for (const std::size_t i : reached_listeners(locals, address)) {
        reached.inodes.push_back(rows[i].inode);
        // Sockets that share one address and port belong to one user: the
        // system lets no other user's socket join them.
        if (!reached.account) reached.account = rows[i].uid;
    }
    return reached;
}

std::optional<Listener> LinuxSniffer::listener_at(const base::SocketAddr& address) {
    const Reached reached = reached_listener(address);
    // An empty inode list is the sign that nobody listens there; the account is not tested for
    // that.
    if (reached.inodes.empty()) return std::nullopt;
    return Listener{reached.account};
}

// Tells which of the given addresses is served by the process that holds the connection. It
// collects the listeners of every address, finds the connection's holder, asks which of those
// listeners that holder has open, and maps the answer back to an address index.
std::optional<ServedListener> LinuxSniffer::served_listener(const SocketEnds& connection,
                                                            std::span<const base::SocketAddr> addresses) {
    if (addresses.empty()) return std::nullopt;
    std::vector<Reached> reached;
    std::vector<std::uint64_t> every_listener;
    for (const auto& address : addresses) {
        reached.push_back(reached_listener(address));
        // The flat list lets the holder be checked against all addresses in one question;
        // `reached` keeps the grouping needed afterwards.
        every_listener.insert(every_listener.end(), reached.back().inodes.begin(), reached.back().inodes.end());
    }
    // Without any listener there is nothing to match, so the connection and its holder are not
    // looked up.
    if (every_listener.empty()) return std::nullopt;
    const auto row = connection_row(connection);
    if (!row) return std::nullopt;
    // The connection's holder, then both of its sockets read through one
    // open /proc/<pid>/fd: if the pid went to another process meanwhile,
    // that one does not hold the connection's socket, and is not asked
    // about the listeners.
    const auto holder = owners_.holder(row->inode);
    if (!holder) return std::nullopt;
    const platform::UniqueFd fd_dir(linux_proc::open_fd_dir(holder->pid));
    if (!fd_dir || linux_proc::fd_target(fd_dir.get(), holder->fd).socket_inode != row->inode) return std::nullopt;
    const auto held = serving_.held_listener(holder->pid, fd_dir.get(), every_listener);
    if (!held) return std::nullopt;
    for (std::size_t i = 0; i < reached.size(); ++i) {
        const auto& inodes = reached[i].inodes;
        // With inodes {11, 12} for the first address and {20} for the second, a held 20 gives
        // index 1. If two addresses reach the same socket, the earlier one wins.
        if (std::find(inodes.begin(), inodes.end(), *held) != inodes.end())
            return ServedListener{i, Listener{reached[i].account}};
    }
    return std::nullopt;
}

std::vector<proto::ProcessInfo> LinuxSniffer::list_processes() {
    std::vector<proto::ProcessInfo> list;
    std::string error;
    const auto pids = linux_proc::list_pids(error);
    if (!pids) {
        // A failed listing is logged and looks to the caller like an empty system.
        lg().error("创建进程快照失败: {}", error);
        return list;
    }
    for (const std::uint32_t pid : *pids) {
        if (auto info = process_info_for_pid(pid)) {
            // A process that exits during the walk yields neither image nor command name and is
            // left out.
            list.push_back(std::move(*info));
        } else if (auto comm = linux_proc::process_comm(pid)) {
            // Kernel threads and processes whose image we may not read keep
            // their short command name.
            list.push_back(proto::ProcessInfo{std::move(*comm), std::nullopt, std::nullopt, pid});
        }
    }
    sort_by_lowercase_name(list);
    return list;
}

std::optional<RelayHolder> LinuxSniffer::relay_holding(const SocketEnds& connection,
                                                       const RelayCandidates& candidates) {
    // Checked first, so that an unknown connection costs no listener queries.
    const auto row = connection_row(connection);
    if (!row) return std::nullopt;
    std::vector<std::unordered_set<std::uint64_t>> listeners;
    listeners.reserve(candidates.proxy_listeners.size());
    for (const auto& address : candidates.proxy_listeners) {
        const Reached reached = reached_listener(address);
        // An address without listeners still adds an empty set, which keeps `listeners` in step
        // with `candidates.proxy_listeners`.
        listeners.emplace_back(reached.inodes.begin(), reached.inodes.end());
    }
    return relays_.holder(row->inode, candidates, listeners, &process_info_for_pid);
}

// Gives one immutable table for both listing and counting. The callback builds it from diagnostics
// if they answer, otherwise from both /proc tables. Callers hold it by shared pointer, so it
// remains valid while they use it.
std::shared_ptr<const std::vector<KernelRow>> LinuxSniffer::listing_rows() {
    return listing_table_.value([this] {
        std::optional<std::vector<ProcNetTcpRow>> all;
        if (source_ == OwnerSource::Diagnostics) all = linux_diag::all_sockets();
        if (!all) return std::make_shared<const std::vector<KernelRow>>(read_kernel_rows({kIpv4Table, kIpv6Table}));
        std::vector<KernelRow> rows;
        append_kernel_rows(*all, rows);
        return std::make_shared<const std::vector<KernelRow>>(std::move(rows));
    });
}

std::vector<proto::FlowMeta> LinuxSniffer::list_connections() {
    const auto kernel = listing_rows();
    // Owners are sought for listed connections alone, which keeps the set small.
    std::unordered_set<std::uint64_t> wanted;
    for (const auto& k : *kernel)
        if (is_listed_connection(k.row) && k.inode != 0) wanted.insert(k.inode);
    // The rows may have been read a moment ago: a socket closed since, which
    // nobody holds any more, calls for no walk over every process.
    const auto still_open = [this, &kernel](std::uint64_t inode) {
        // Without diagnostics there is no cheap way to ask, so the socket is taken as open.
        if (source_ != OwnerSource::Diagnostics) return true;
        const auto row =
            std::find_if(kernel->begin(), kernel->end(), [inode](const KernelRow& k) { return k.inode == inode; });
        if (row == kernel->end()) return false;
        const auto now = linux_diag::find_socket(SocketEnds{row->row.local, row->row.remote});
        // A failed query counts as still open. Comparing inodes matters because a new socket may
        // have taken the same two ends since the table was read.
        return !now || (*now && (*now)->inode == inode);
    };
    const auto owners = owners_.listing_owners(wanted, still_open);
    std::vector<TcpRow> rows;
    std::vector<std::uint32_t> uids;
    rows.reserve(kernel->size());
    for (const auto& k : *kernel) {
        if (!is_listed_connection(k.row)) continue;
        // `rows` and `uids` must grow together, since they are matched by position at the end.
        rows.push_back(k.row);
        uids.push_back(k.uid);
        // Rows without a known holder keep pid 0, which the callback below turns into a flow
        // without process details.
        if (const auto it = owners.find(k.inode); k.inode != 0 && it != owners.end()) rows.back().pid = it->second;
    }
    auto flows = connections_from_rows(rows, [](std::uint32_t pid) -> std::optional<proto::ProcessInfo> {
        if (pid == 0) return std::nullopt;  // no owner found
        return process_info_for_pid(pid);
    });
    // One flow per row: only listed connections were kept.
    for (std::size_t i = 0; i < flows.size(); ++i) flows[i].socket_uid = uids[i];
    return flows;
}

// Uses the same table and the same filter as the listing, but looks up no owners, so it costs far
// less.
std::size_t LinuxSniffer::count_connections() {
    const auto kernel = listing_rows();
    return static_cast<std::size_t>(
        std::count_if(kernel->begin(), kernel->end(), [](const KernelRow& k) { return is_listed_connection(k.row); }));
}

TrafficTotals LinuxSniffer::total_traffic() {
    const auto text = linux_proc::read_text_file("/proc/net/dev");
    // An unreadable file gives zero totals.
    if (!text) return {};
    auto interfaces = parse_proc_net_dev(*text);
    // Must run before the sum: the parser leaves every flag false, and loopback traffic would
    // otherwise be counted.
    for (auto& i : interfaces) i.loopback = linux_proc::is_loopback_interface(i.name);
    return sum_traffic(interfaces);
}

std::unique_ptr<ProcessSniffer> create_sniffer() { return std::make_unique<LinuxSniffer>(); }

}  // namespace corvanta::sniffer

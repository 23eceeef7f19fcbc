#include "sock_diag.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace corvanta::sniffer::linux_diag {
namespace {

// NLMSG_OK with the length kept signed (the macro compares it with the
// header's unsigned length, which clang warns about).
bool message_fits(const nlmsghdr* h, int len) {
    return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
           h->nlmsg_len <= static_cast<unsigned>(len);
}

// Set once the kernel has said it has no socket diagnostics; the answer holds
// for the whole process, so no thread asks again.
std::atomic<bool> g_unavailable{false};

struct NetlinkSocket {
    int fd = -1;
    std::uint32_t seq = 0;
    ~NetlinkSocket() {
        if (fd >= 0) ::close(fd);
    }
};

// This thread's socket, opened on first use; nullptr when there is none. Per
// thread, so that lookups on several threads need no lock.
NetlinkSocket* thread_socket() {
    thread_local NetlinkSocket s;
    if (s.fd >= 0) return &s;
    if (g_unavailable.load(std::memory_order_relaxed)) return nullptr;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        if (errno == EPROTONOSUPPORT || errno == EAFNOSUPPORT) g_unavailable.store(true);
        return nullptr;
    }
    // A reply that never comes must not hold a lookup thread for ever.
    const timeval limit{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    s.fd = fd;
    return &s;
}

// Drops the thread's socket after a failed exchange, so that a reply that
// arrives late cannot be taken for the answer to a later request.
void forget_thread_socket(NetlinkSocket& s) {
    ::close(s.fd);
    s.fd = -1;
}

base::IpAddr address_of(std::uint8_t family, const __be32* words) {
    if (family == AF_INET) {
        std::array<std::uint8_t, 4> o{};
        std::memcpy(o.data(), words, 4);
        return base::IpAddr(base::Ipv4Addr(o));
    }
    std::array<std::uint8_t, 16> o{};
    std::memcpy(o.data(), words, 16);
    return base::IpAddr(base::Ipv6Addr(o));
}

ProcNetTcpRow row_of(const inet_diag_msg& m) {
    ProcNetTcpRow row;
    row.state = tcp_state_from_linux(m.idiag_state);
    row.local = base::SocketAddr(address_of(m.idiag_family, m.id.idiag_src), ntohs(m.id.idiag_sport));
    row.remote = base::SocketAddr(address_of(m.idiag_family, m.id.idiag_dst), ntohs(m.id.idiag_dport));
    row.uid = m.idiag_uid;
    row.inode = m.idiag_inode;
    return row;
}

inet_diag_req_v2 request_for(std::uint8_t family) {
    inet_diag_req_v2 req{};
    req.sdiag_family = family;
    req.sdiag_protocol = IPPROTO_TCP;
    req.idiag_states = ~0u;
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return req;
}

// Missing: the kernel has no diagnostics for the request's protocol (the
// module that gives them, udp_diag say, is not there).
enum class Exchange { Done, Missing, Failed };

// Sends one request and collects the sockets of its reply (a single message,
// or a multi-part dump up to NLMSG_DONE). "Not found" is a reply without
// sockets.
Exchange exchange(NetlinkSocket& s, nlmsghdr* request, std::vector<ProcNetTcpRow>& out) {
    const std::uint32_t seq = ++s.seq;
    request->nlmsg_seq = seq;
    const bool dump = (request->nlmsg_flags & NLM_F_DUMP) != 0;
    for (;;) {
        const ssize_t sent = ::send(s.fd, request, request->nlmsg_len, 0);
        if (sent == ssize_t(request->nlmsg_len)) break;
        if (sent < 0 && errno == EINTR) continue;
        return Exchange::Failed;
    }
    // Per thread as the socket, and too large for the stack of a worker.
    alignas(nlmsghdr) static thread_local std::array<std::uint8_t, 32768> buf;
    for (;;) {
        const ssize_t got = ::recv(s.fd, buf.data(), buf.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Exchange::Failed;
        }
        switch (read_reply_part({buf.data(), std::size_t(got)}, seq, dump, out)) {
            case ReplyPart::more: continue;
            case ReplyPart::done: return Exchange::Done;
            case ReplyPart::missing: return Exchange::Missing;
            case ReplyPart::failed: return Exchange::Failed;
        }
    }
}

// Every socket of `protocol` in one of `states` (a bit per TCP state) whose
// local port is `port`, IPv4 sockets first, then IPv6 ones; `outcome`
// receives how the last exchange went.
std::optional<std::vector<ProcNetTcpRow>> dump_port(std::uint16_t port, std::uint32_t states,
                                                    std::uint8_t protocol = IPPROTO_TCP,
                                                    Exchange* outcome = nullptr) {
    NetlinkSocket* s = thread_socket();
    if (s == nullptr) return std::nullopt;
    // A dump with a filter the kernel runs itself: source port >= port and
    // <= port. An op's "no" jumps past the end of the program (rejected),
    // its "yes" to the next op; reaching the end exactly accepts.
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
        nlattr attr;
        inet_diag_bc_op ops[4];
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.attr.nla_type = INET_DIAG_REQ_BYTECODE;
    msg.attr.nla_len = sizeof msg.attr + sizeof msg.ops;
    msg.ops[0] = inet_diag_bc_op{INET_DIAG_BC_S_GE, 8, 20};
    msg.ops[1] = inet_diag_bc_op{0, 0, port};
    msg.ops[2] = inet_diag_bc_op{INET_DIAG_BC_S_LE, 8, 12};
    msg.ops[3] = inet_diag_bc_op{0, 0, port};
    std::vector<ProcNetTcpRow> rows;
    for (const std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)}) {
        msg.req = request_for(family);
        msg.req.sdiag_protocol = protocol;
        msg.req.idiag_states = states;
        const Exchange done = exchange(*s, &msg.nlh, rows);
        if (outcome) *outcome = done;
        if (done != Exchange::Done) {
            forget_thread_socket(*s);
            return std::nullopt;
        }
    }
    return rows;
}

// The one socket of `protocol` that the kernel finds for the ends of the
// request (its source and destination, as the protocol's lookup reads them).
std::optional<std::optional<ProcNetTcpRow>> find_one(std::uint8_t protocol, const base::SocketAddr& source,
                                                     const base::SocketAddr& destination) {
    if (!source.ip.is_v4() || !destination.ip.is_v4()) return std::optional<ProcNetTcpRow>();
    NetlinkSocket* s = thread_socket();
    if (s == nullptr) return std::nullopt;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    // IPv4 requests also find dual-stack sockets with IPv4 peers: the
    // kernel keeps those in the same table.
    msg.req = request_for(AF_INET);
    msg.req.sdiag_protocol = protocol;
    msg.req.id.idiag_sport = htons(source.port);
    msg.req.id.idiag_dport = htons(destination.port);
    std::memcpy(&msg.req.id.idiag_src[0], source.ip.v4().octets().data(), 4);
    std::memcpy(&msg.req.id.idiag_dst[0], destination.ip.v4().octets().data(), 4);
    std::vector<ProcNetTcpRow> rows;
    if (exchange(*s, &msg.nlh, rows) == Exchange::Failed) {
        forget_thread_socket(*s);
        return std::nullopt;
    }
    if (rows.empty()) return std::optional<ProcNetTcpRow>();
    return std::optional<ProcNetTcpRow>(rows.front());
}

// Whether the kernel is known to give no UDP diagnostics. Its answer to a
// request by 4-tuple cannot tell (no socket, or no diagnostics at all: the
// same ENOENT); a dump that finds nothing (no socket is bound to port 0)
// can, and is asked once it has told.
enum class UdpDiagnostics { unknown, present, missing };
std::atomic<UdpDiagnostics> g_udp{UdpDiagnostics::unknown};

bool udp_diagnostics_missing() {
    const UdpDiagnostics known = g_udp.load(std::memory_order_relaxed);
    if (known != UdpDiagnostics::unknown) return known == UdpDiagnostics::missing;
    Exchange outcome = Exchange::Failed;
    if (dump_port(0, ~0u, IPPROTO_UDP, &outcome)) {
        g_udp.store(UdpDiagnostics::present);
    } else if (outcome == Exchange::Missing) {
        g_udp.store(UdpDiagnostics::missing);
        return true;
    }
    return false;
}

}  // namespace

ReplyPart read_reply_part(std::span<const std::uint8_t> part, std::uint32_t seq, bool dump,
                          std::vector<ProcNetTcpRow>& out) {
    int len = int(std::min<std::size_t>(part.size(), INT32_MAX));
    bool ours = false;
    for (auto* h = reinterpret_cast<const nlmsghdr*>(part.data()); message_fits(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq) continue;  // left over from an earlier request
        ours = true;
        if (h->nlmsg_type == NLMSG_DONE) {
            // A dump that failed (no diagnostics for the protocol, say)
            // says so in the number after its end.
            int error = 0;
            if (h->nlmsg_len >= NLMSG_LENGTH(sizeof error)) std::memcpy(&error, NLMSG_DATA(h), sizeof error);
            if (error < 0) return error == -ENOENT ? ReplyPart::missing : ReplyPart::failed;
            return ReplyPart::done;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return ReplyPart::failed;
            nlmsgerr e{};
            std::memcpy(&e, NLMSG_DATA(h), sizeof e);
            // The kernel answers a request by 4-tuple with ENOENT when no
            // socket has those ends; a dump, which finds nothing without
            // an error, only when it has no diagnostics for the protocol.
            if (e.error == 0 || (!dump && e.error == -ENOENT)) return ReplyPart::done;
            return e.error == -ENOENT ? ReplyPart::missing : ReplyPart::failed;
        }
        // The compatible request of all_sockets is answered in its own type.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY && h->nlmsg_type != TCPDIAG_GETSOCK) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return ReplyPart::failed;
        inet_diag_msg m{};
        std::memcpy(&m, NLMSG_DATA(h), sizeof m);
        out.push_back(row_of(m));
    }
    // A single answer is one message; a dump goes on to its NLMSG_DONE.
    return dump || !ours ? ReplyPart::more : ReplyPart::done;
}

std::optional<std::optional<ProcNetTcpRow>> find_socket(const SocketEnds& connection) {
    return find_one(IPPROTO_TCP, connection.local, connection.remote);
}

std::optional<std::optional<ProcNetTcpRow>> find_udp_socket(const SocketEnds& datagram) {
    if (udp_diagnostics_missing()) return std::nullopt;
    // The kernel looks a UDP request up as a datagram arriving from the
    // request's source at its destination: the answer's way.
    return find_one(IPPROTO_UDP, datagram.remote, datagram.local);
}

std::optional<std::vector<ProcNetTcpRow>> sockets_on_port(std::uint16_t port) { return dump_port(port, ~0u); }

std::optional<std::vector<ProcNetTcpRow>> listeners_on_port(std::uint16_t port) {
    return dump_port(port, 1u << TCP_LISTEN);
}

std::optional<std::vector<ProcNetTcpRow>> all_sockets() {
    NetlinkSocket* s = thread_socket();
    if (s == nullptr) return std::nullopt;
    // The older request of the TCP diagnostics: its dump takes both
    // families in one pass over the table (the family in it is not read).
    struct {
        nlmsghdr nlh;
        inet_diag_req req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = TCPDIAG_GETSOCK;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::vector<ProcNetTcpRow> rows;
    // Not a list of nothing when the kernel has no TCP diagnostics.
    if (exchange(*s, &msg.nlh, rows) != Exchange::Done) {
        forget_thread_socket(*s);
        return std::nullopt;
    }
    std::stable_partition(rows.begin(), rows.end(), [](const ProcNetTcpRow& r) { return r.local.ip.is_v4(); });
    return rows;
}

}  // namespace corvanta::sniffer::linux_diag

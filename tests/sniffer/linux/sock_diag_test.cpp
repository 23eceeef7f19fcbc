// The socket diagnostics requests against the real kernel, on loopback
// sockets of this process: a socket's inode is its descriptor's st_ino, so
// the answers can be checked exactly.
#include "sock_diag.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstring>

#include <gtest/gtest.h>

namespace corvanta::sniffer {
namespace {

// Checks socket lookups by comparing their rows with what getsockname, getpeername and fstat
// report for sockets the tests hold open. Pair sets up the TCP sockets, name_of supplies the ends
// to ask for, and inode_of supplies the expected answer. Lookups answer in two layers: the outer
// one says whether the request was answered, the inner one whether a socket was found, so the
// tests check both. The last test instead writes netlink messages into a Reply and hands them to
// read_reply_part.
struct Fd {
    int fd = -1;
    ~Fd() {
        // A failed socket call also leaves -1 here, so there is nothing to close in that case
        // either.
        if (fd >= 0) ::close(fd);
    }
};

// Takes the port in host order. Port 0 makes bind pick a free one, which name_of then reads back.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

base::SocketAddr name_of(int fd, bool peer = false) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (peer)
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    else
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Both fields arrive in network order and are turned to host order, undoing what loopback()
    // did.
    return base::SocketAddr(base::Ipv4Addr::from_u32(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
}

std::uint64_t inode_of(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return st.st_ino;
}

// A listener on 127.0.0.1 and one connection to it, both ends held.
struct Pair {
    Fd listener, client, accepted;
    Pair() {
        listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        ::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener.fd, 4);
        // One thread can play both sides: the kernel completes the handshake from the listen
        // backlog, so connect returns before accept4 is called.
        client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The listener was bound to port 0, so its real port is known only after bind.
        a = loopback(name_of(listener.fd).port);
        ::connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        accepted.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

TEST(SockDiag, FindsTheConnectionByBothEnds) {
    Pair p;
    // accept4 is the last step of Pair, so a valid descriptor here shows that the listening and
    // connecting before it worked.
    ASSERT_GE(p.accepted.fd, 0);
    // Seen from the client: its own ephemeral port is the local end, the listener's address the
    // remote one.
    const SocketEnds client{name_of(p.client.fd), name_of(p.client.fd, true)};
    const auto found = linux_diag::find_socket(client);
    ASSERT_TRUE(found) << "no socket diagnostics";
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->inode, inode_of(p.client.fd));
    EXPECT_EQ((*found)->state, TcpState::Established);
    EXPECT_EQ((*found)->local, client.local);
    EXPECT_EQ((*found)->remote, client.remote);

    // The accepted end is another socket with the ends swapped.
    const auto server = linux_diag::find_socket(SocketEnds{client.remote, client.local});
    ASSERT_TRUE(server && *server);
    EXPECT_EQ((*server)->inode, inode_of(p.accepted.fd));
}

TEST(SockDiag, AnUnknownPeerFindsTheListenerOrNothing) {
    Pair p;
    const base::SocketAddr listening = name_of(p.listener.fd);
    // No connection of this test comes from port 9, so only a listening socket can match it.
    const base::SocketAddr stranger(base::Ipv4Addr(127, 0, 0, 1), 9);
    const auto listener = linux_diag::find_socket(SocketEnds{listening, stranger});
    ASSERT_TRUE(listener && *listener);
    EXPECT_EQ((*listener)->state, TcpState::Listen);
    EXPECT_EQ((*listener)->inode, inode_of(p.listener.fd));

    // The client's port is in use but not listening. The request therefore succeeds and yields an
    // empty result, not a failure.
    const auto none = linux_diag::find_socket(SocketEnds{name_of(p.client.fd), stranger});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(SockDiag, SocketsOnAPortAreTheListenerAndItsConnectionsOnly) {
    Pair p;
    // A second listener and connection on another port, whose sockets must stay out of the answer.
    Pair other;
    const std::uint16_t port = name_of(p.listener.fd).port;
    const auto rows = linux_diag::sockets_on_port(port);
    ASSERT_TRUE(rows);
    std::vector<std::uint64_t> inodes;
    for (const auto& r : *rows) {
        EXPECT_EQ(r.local.port, port);
        inodes.push_back(r.inode);
    }
    // Both lists are sorted so that the comparison doesn't depend on the order in which the kernel
    // dumps sockets.
    std::sort(inodes.begin(), inodes.end());
    // The accepted socket shares the listener's local port. The client has this port only as its
    // remote end, so it isn't expected.
    std::vector<std::uint64_t> expected{inode_of(p.listener.fd), inode_of(p.accepted.fd)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(inodes, expected);

    // Of those, the listeners alone.
    const auto listeners = linux_diag::listeners_on_port(port);
    ASSERT_TRUE(listeners);
    ASSERT_EQ(listeners->size(), 1u);
    EXPECT_EQ(listeners->front().inode, inode_of(p.listener.fd));
    EXPECT_EQ(listeners->front().state, TcpState::Listen);
}

// The UDP socket that sent a datagram is the one an answer would reach: one
// connected to the server before one bound to every address, and nothing
// once the sender has closed them.
TEST(SockDiag, FindsTheUdpSocketThatSentADatagram) {
    Fd any, connected;
    // Both sockets need SO_REUSEADDR before bind, or the second couldn't take a port the first
    // already holds on every address.
    const int reuse = 1;
    any.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(any.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in a = loopback(0);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(any.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::uint16_t port = name_of(any.fd).port;
    connected.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(connected.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    a = loopback(port);
    ASSERT_EQ(::bind(connected.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in server = loopback(53);
    server.sin_addr.s_addr = htonl(0x7F000035);  // 127.0.0.53
    // Connecting a UDP socket sends nothing and only fixes its peer, so no server has to run at
    // that address.
    ASSERT_EQ(::connect(connected.fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);

    // Asks for the sender of a datagram that left from_ip, at the port both sockets share, for the
    // address in to.
    const auto sender = [&](const char* from_ip, const char* to) {
        const auto from = base::SocketAddr(*base::Ipv4Addr::parse(from_ip), port);
        return linux_diag::find_udp_socket(SocketEnds{from, *base::SocketAddr::parse(to)});
    };
    const auto to_server = sender("127.0.0.1", "127.0.0.53:53");
    ASSERT_TRUE(to_server) << "no UDP socket diagnostics";
    ASSERT_TRUE(*to_server);
    EXPECT_EQ((*to_server)->inode, inode_of(connected.fd));
    EXPECT_EQ((*to_server)->uid, ::geteuid());
    for (const auto& [from, to] : {std::pair{"127.0.0.1", "127.0.0.9:53"}, std::pair{"127.0.0.2", "127.0.0.53:53"}}) {
        const auto found = sender(from, to);
        ASSERT_TRUE(found && *found) << from << " -> " << to;
        EXPECT_EQ((*found)->inode, inode_of(any.fd)) << from << " -> " << to;
    }

    ::close(std::exchange(any.fd, -1));
    ::close(std::exchange(connected.fd, -1));
    // The descriptors were swapped for -1 as they were closed, so the Fd destructors won't close
    // them a second time.
    const auto gone = sender("127.0.0.1", "127.0.0.53:53");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

// A received part of a reply, put together as the kernel writes one.
struct Reply {
    // Aligned so that a header can be read in place. All messages of one reply must fit in these
    // bytes together.
    alignas(nlmsghdr) std::array<std::uint8_t, 4096> bytes{};
    std::size_t size = 0;
    // Appends a header and body, then moves size to the next 4-byte boundary. The header's length
    // leaves out the padding: a 1-byte body gives nlmsg_len 17, while size grows by 20.
    Reply& message(std::uint16_t type, std::uint32_t seq, const void* body, std::size_t body_size) {
        nlmsghdr h{};
        h.nlmsg_len = NLMSG_LENGTH(body_size);
        h.nlmsg_type = type;
        h.nlmsg_seq = seq;
        std::memcpy(bytes.data() + size, &h, sizeof h);
        std::memcpy(bytes.data() + size + NLMSG_HDRLEN, body, body_size);
        size += NLMSG_ALIGN(h.nlmsg_len);
        return *this;
    }
    // Only the family and inode are filled in; the rest stays zero, since the cases just count
    // rows.
    Reply& socket(std::uint32_t seq, std::uint32_t inode) {
        inet_diag_msg m{};
        m.idiag_family = AF_INET;
        m.idiag_inode = inode;
        return message(SOCK_DIAG_BY_FAMILY, seq, &m, sizeof m);
    }
    // The body is one int: 0 for a complete dump, or a negative errno.
    Reply& done(std::uint32_t seq, int error) { return message(NLMSG_DONE, seq, &error, sizeof error); }
    Reply& error(std::uint32_t seq, int error) {
        nlmsgerr e{};
        e.error = error;
        return message(NLMSG_ERROR, seq, &e, sizeof e);
    }
    // A view into this object's own buffer, valid only while the Reply lives.
    std::span<const std::uint8_t> part() const { return {bytes.data(), size}; }
};

// How each kind of reply reads: a dump's failure comes after its end, an
// answer by 4-tuple says "not found" as an error, a cut message is a failure.
TEST(SockDiagReply, ReadsEachKindOfAnswer) {
    using linux_diag::ReplyPart;
    struct Case {
        const char* what;
        Reply reply;
        bool dump;
        ReplyPart part;
        std::size_t sockets;
    };
    // Sequence number 7 is the request being read and 6 an earlier one, whose messages are
    // skipped, even its end marker. ENOENT depends on the kind of request: missing for a dump, but
    // done with no rows for a single lookup. The cut message has a 1-byte body where a whole
    // inet_diag_msg is needed.
    const Case cases[] = {
        {"dump part", Reply().socket(7, 1).socket(7, 2), true, ReplyPart::more, 2},
        {"dump end", Reply().socket(7, 1).done(7, 0), true, ReplyPart::done, 1},
        {"no diagnostics for the protocol", Reply().done(7, -ENOENT), true, ReplyPart::missing, 0},
        {"dump refused", Reply().done(7, -EPERM), true, ReplyPart::failed, 0},
        {"dump refused at once", Reply().error(7, -ENOENT), true, ReplyPart::missing, 0},
        {"one socket", Reply().socket(7, 3), false, ReplyPart::done, 1},
        {"no such socket", Reply().error(7, -ENOENT), false, ReplyPart::done, 0},
        {"request refused", Reply().error(7, -EINVAL), false, ReplyPart::failed, 0},
        {"an earlier request's", Reply().socket(6, 4).done(6, 0), false, ReplyPart::more, 0},
        {"an earlier request's, then ours", Reply().done(6, -ENOENT).socket(7, 5), false, ReplyPart::done, 1},
        {"cut short", Reply().message(SOCK_DIAG_BY_FAMILY, 7, "x", 1), true, ReplyPart::failed, 0},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so the count covers this reply's rows alone.
        std::vector<ProcNetTcpRow> rows;
        EXPECT_EQ(linux_diag::read_reply_part(c.reply.part(), 7, c.dump, rows), c.part) << c.what;
        EXPECT_EQ(rows.size(), c.sockets) << c.what;
    }
}

}  // namespace
}  // namespace corvanta::sniffer

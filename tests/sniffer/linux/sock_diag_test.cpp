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
#include <utility>

#include <gtest/gtest.h>

namespace corvanta::sniffer {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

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
        client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        a = loopback(name_of(listener.fd).port);
        ::connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        accepted.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

TEST(SockDiag, FindsTheConnectionByBothEnds) {
    Pair p;
    ASSERT_GE(p.accepted.fd, 0);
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
    const base::SocketAddr stranger(base::Ipv4Addr(127, 0, 0, 1), 9);
    const auto listener = linux_diag::find_socket(SocketEnds{listening, stranger});
    ASSERT_TRUE(listener && *listener);
    EXPECT_EQ((*listener)->state, TcpState::Listen);
    EXPECT_EQ((*listener)->inode, inode_of(p.listener.fd));

    const auto none = linux_diag::find_socket(SocketEnds{name_of(p.client.fd), stranger});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(SockDiag, SocketsOnAPortAreTheListenerAndItsConnectionsOnly) {
    Pair p;
    Pair other;
    const std::uint16_t port = name_of(p.listener.fd).port;
    const auto rows = linux_diag::sockets_on_port(port);
    ASSERT_TRUE(rows);
    std::vector<std::uint64_t> inodes;
    for (const auto& r : *rows) {
        EXPECT_EQ(r.local.port, port);
        inodes.push_back(r.inode);
    }
    std::sort(inodes.begin(), inodes.end());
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
    ASSERT_EQ(::connect(connected.fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);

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
    const auto gone = sender("127.0.0.1", "127.0.0.53:53");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace corvanta::sniffer

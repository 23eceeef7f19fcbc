/*
 * Runs the searches over decoded TCP rows against small handmade tables. Two of them find the pid
 * behind a connection, one with a fallback for an unlisted peer and one by both ends exactly; a
 * third tells whether that owner also listens on a given proxy address. The last part turns a
 * table into the list of connections shown to users of the sniffer, asking a callback for each
 * process. Throughout, pid 0 in a row means that the owner is unknown.
 */
#include "sniffer/tcp_row.hpp"

#include <gtest/gtest.h>

namespace corvanta::sniffer {
namespace {

using base::SocketAddr;

SocketAddr sa(const char* text) { return *SocketAddr::parse(text); }

proto::ProcessInfo app(std::uint32_t pid) { return proto::ProcessInfo{"app.exe", std::nullopt, std::nullopt, pid}; }

// The connection's owner serves a proxy address when, in the same table, it
// owns the listener that address reaches: not one at another address of the
// port, nor one of another process, nor one whose owner is unknown.
TEST(ServedListenerIn, TheConnectionsOwnerHoldsTheListenerReached) {
    const TcpRow rows[] = {
        {TcpState::Listen, sa("127.0.0.2:1080"), sa("0.0.0.0:0"), 77},
        {TcpState::Listen, sa("127.0.0.1:1080"), sa("0.0.0.0:0"), 78},
        {TcpState::Listen, sa("0.0.0.0:3128"), sa("0.0.0.0:0"), 77},
        {TcpState::Listen, sa("127.0.0.1:8080"), sa("0.0.0.0:0"), 0},
        {TcpState::Established, sa("10.255.0.2:5000"), sa("203.0.113.7:443"), 77},
        {TcpState::Established, sa("10.255.0.2:5001"), sa("203.0.113.7:443"), 78},
    };
    const SocketEnds by77{sa("10.255.0.2:5000"), sa("203.0.113.7:443")};
    const SocketEnds by78{sa("10.255.0.2:5001"), sa("203.0.113.7:443")};
    const std::vector<SocketAddr> proxies = {sa("127.0.0.1:1080"), sa("127.0.0.1:3128"), sa("127.0.0.1:8080")};
    EXPECT_EQ(served_listener_in(rows, by78, proxies), std::optional<std::size_t>(0));
    EXPECT_EQ(served_listener_in(rows, by77, proxies), std::optional<std::size_t>(1)) << "by the wildcard";
    EXPECT_EQ(served_listener_in(rows, by77, std::vector<SocketAddr>{sa("127.0.0.1:1080")}), std::nullopt)
        << "127.0.0.2 is not the proxy's address";
    // No row has port 5002, so the owner is unknown. It must not be paired with the 8080 listener,
    // whose owner is unknown too, or two pids of 0 would pass for one process.
    EXPECT_EQ(served_listener_in(rows, SocketEnds{sa("10.255.0.2:5002"), sa("203.0.113.7:443")}, proxies),
              std::nullopt);
}

TEST(OwnerPidForSocket, MatchesTheLocalAddressAsWellAsThePort) {
    const TcpRow rows[] = {
        // Our own upstream socket on the physical card, first in the table.
        {TcpState::Established, sa("192.0.2.2:50000"), sa("203.0.113.9:1080"), 1},
        {TcpState::TimeWait, sa("10.255.0.2:50000"), sa("203.0.113.1:80"), 900},
        {TcpState::Established, sa("10.255.0.2:50000"), sa("203.0.113.7:443"), 0},
        {TcpState::Established, sa("10.255.0.2:50000"), sa("203.0.113.2:80"), 20},
        {TcpState::Established, sa("10.255.0.2:50000"), sa("198.18.0.5:443"), 30},
        {TcpState::Listen, sa("0.0.0.0:50001"), sa("0.0.0.0:0"), 40},
    };
    const struct {
        const char* local;
        const char* remote;
        // Nullopt means that no owner may be reported, which is not the same as reporting pid 0.
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {"10.255.0.2:50000", "198.18.0.5:443", 30u},  // the socket connected to that peer
        {"10.255.0.2:50000", "203.0.113.2:80", 20u},
        {"10.255.0.2:50000", "203.0.113.99:80", 20u},  // no such peer: the first live owner
        {"192.0.2.2:50000", "203.0.113.9:1080", 1u},
        {"10.255.0.3:50000", "203.0.113.2:80", std::nullopt},  // same port, other address
        {"10.255.0.2:50001", "203.0.113.2:80", std::nullopt},  // a wildcard listener owns no flow
        {"0.0.0.0:50001", "0.0.0.0:0", 40u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(owner_pid_for_socket(rows, SocketEnds{sa(c.local), sa(c.remote)}), c.pid)
            << c.local << " -> " << c.remote;
    }
}

// Unlike the search above, this one has no fallback. Port 50002 has two rows, and the one to 8080
// comes first, so matching the local end alone would give 30 where 40 is right.
TEST(OwnerPidOfConnection, ExactlyThoseEndsAndALiveOwner) {
    const TcpRow rows[] = {
        {TcpState::TimeWait, sa("127.0.0.1:50000"), sa("127.0.0.1:9090"), 900},
        {TcpState::Established, sa("127.0.0.1:50001"), sa("127.0.0.1:9090"), 0},
        {TcpState::Established, sa("127.0.0.1:50002"), sa("127.0.0.1:8080"), 30},
        {TcpState::Established, sa("127.0.0.1:50002"), sa("127.0.0.1:9090"), 40},
        {TcpState::Listen, sa("127.0.0.1:9090"), sa("0.0.0.0:0"), 50},
    };
    const struct {
        const char* local;
        const char* remote;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {"127.0.0.1:50002", "127.0.0.1:9090", 40u},
        {"127.0.0.1:50002", "127.0.0.1:9091", std::nullopt},  // a neighbour on the same port is not it
        {"127.0.0.1:50000", "127.0.0.1:9090", std::nullopt},  // closed
        {"127.0.0.1:50001", "127.0.0.1:9090", std::nullopt},  // owner unknown
        {"127.0.0.2:50002", "127.0.0.1:9090", std::nullopt},
        {"127.0.0.1:9090", "0.0.0.0:0", std::nullopt},  // a listener is no connection
    };
    for (const auto& c : cases) {
        EXPECT_EQ(owner_pid_of_connection(rows, SocketEnds{sa(c.local), sa(c.remote)}), c.pid)
            << c.local << " -> " << c.remote;
    }
}

// Six rows leave three flows: the listener goes, as do the SynSent row towards port 0 and the row
// whose remote address is 0.0.0.0. TimeWait and CloseWait rows stay.
TEST(ConnectionsFromRows, LeavesOutListenersAndKeepsOrderAndStates) {
    const TcpRow rows[] = {
        {TcpState::Listen, sa("0.0.0.0:445"), sa("0.0.0.0:0"), 4},
        {TcpState::Established, sa("10.0.0.2:50000"), sa("203.0.113.1:443"), 4321},
        {TcpState::TimeWait, sa("10.0.0.2:50001"), sa("203.0.113.2:80"), 0},
        {TcpState::SynSent, sa("10.0.0.2:50002"), sa("203.0.113.3:0"), 4321},
        {TcpState::Established, sa("10.0.0.2:50003"), sa("0.0.0.0:80"), 4321},
        {TcpState::CloseWait, sa("10.0.0.2:50004"), sa("198.51.100.7:8080"), 3},
    };
    // Records which pids the callback is asked for, and in what order.
    std::vector<std::uint32_t> asked;
    const auto flows = connections_from_rows(rows, [&](std::uint32_t pid) -> std::optional<proto::ProcessInfo> {
        asked.push_back(pid);
        // Plays a process that can't be named: pids 0 and 3 get no answer, yet their flows must
        // still be listed.
        if (pid < 5) return std::nullopt;
        return app(pid);
    });
    ASSERT_EQ(flows.size(), 3u);
    EXPECT_EQ(flows[0].process, app(4321));
    EXPECT_EQ(flows[0].source, sa("10.0.0.2:50000"));
    EXPECT_EQ(flows[0].target, proto::TargetAddr(sa("203.0.113.1:443")));
    EXPECT_EQ(flows[0].transport, proto::Transport::Tcp);
    EXPECT_EQ(flows[1].source, sa("10.0.0.2:50001"));
    EXPECT_EQ(flows[1].process, std::nullopt);
    EXPECT_EQ(flows[2].target, proto::TargetAddr(sa("198.51.100.7:8080")));
    EXPECT_EQ(flows[2].process, std::nullopt);
    // Only rows that are kept lead to a question, so pid 4 of the listener is absent and 4321
    // appears once although three rows carry it.
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{4321, 0, 3}));
    // The count is the listing's length, with no owner asked for.
    EXPECT_EQ(count_connections(rows), flows.size());
}

}  // namespace
}  // namespace corvanta::sniffer

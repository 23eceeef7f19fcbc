/*
 * Feeds fixed text in the layout of Linux's /proc/net/tcp and tcp6 to the parser and compares the
 * rows that come out. Addresses have to be put back in network byte order word by word, while
 * ports are plain hexadecimal numbers. Parsing keeps IPv6 addresses as they are printed; turning
 * IPv4-mapped ones into IPv4 is a separate step, done by ipv4_endpoints on a parsed row.
 */
#include "sniffer/proc_net_tcp.hpp"

#include <gtest/gtest.h>

namespace corvanta::sniffer {
namespace {

using base::SocketAddr;

// The result is dereferenced unchecked, so the text must be a valid address with a port, with IPv6
// addresses in brackets.
SocketAddr sa(const char* text) { return *SocketAddr::parse(text); }

// The kernel prints addresses as native 32-bit words; these fixtures were
// written by a little-endian host, like every machine this runs on.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 0A02000A:C350 0A7100CB:01BB 01 00000000:00000000 02:000A7B1B 00000000     0        0 99881 2 "
    "0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:D431 0100007F:1F90 06 00000000:00000000 03:00001063 00000000     0        0 0 3 "
    "0000000000000000\n"
    "garbage line\n"
    "   3: 0100007F:ZZZZ 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 7\n"
    "   4: 0100007F:1F90 0100007F 01 00000000:00000000 00:00000000 00000000     0        0 7\n"
    "   5: 0100007F:1F90\n";

TEST(ProcNetTcp, ParsesIpv4RowsAndSkipsMalformedLines) {
    const auto rows = parse_proc_net_tcp(kTcp);
    // Of the eight lines, the header, the garbage, the port ZZZZ, the remote end without a port
    // and the row cut off after its local end yield nothing. A bad line doesn't stop the parser
    // from going on to the next.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (ProcNetTcpRow{TcpState::Listen, sa("127.0.0.1:8080"), sa("0.0.0.0:0"), 1000, 4242}));
    EXPECT_EQ(rows[1],
              (ProcNetTcpRow{TcpState::Established, sa("10.0.2.10:50000"), sa("203.0.113.10:443"), 0, 99881}));
    // A TIME_WAIT row has inode 0, as no socket file stands behind it any more; it is still
    // returned.
    EXPECT_EQ(rows[2], (ProcNetTcpRow{TcpState::TimeWait, sa("127.0.0.1:54321"), sa("127.0.0.1:8080"), 0, 0}));
}

TEST(ProcNetTcp, ParsesIpv6RowsAndMapsDualStackOnesToIpv4) {
    const char* tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue "
        "tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 1111 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
        "00:00000000 00000000  1000        0 2222 1 0000000000000000 20 4 30 10 -1\n"
        "   2: B80D0120000000000000000001000000:C000 B80D0120000000000000000002000000:01BB 01 00000000:00000000 "
        "00:00000000 00000000  1000        0 3333 1 0000000000000000 20 4 30 10 -1\n"
        "   3: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  1000        0 4444 1 0000000000000000 20 4 30 10 -1\n";
    const auto rows = parse_proc_net_tcp(tcp6);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].local, sa("[::]:22"));
    EXPECT_EQ(rows[1].local, sa("[::ffff:127.0.0.1]:40000"));
    // Each of the four words is reversed on its own: B80D0120 gives 2001:0db8 and the last,
    // 01000000, gives 1. Reversing all sixteen bytes at once would put the words in the wrong
    // order.
    EXPECT_EQ(rows[2].local, sa("[2001:db8::1]:49152"));
    EXPECT_EQ(rows[2].remote, sa("[2001:db8::2]:443"));
    EXPECT_EQ(rows[2].inode, 3333u);

    // A dual-stack socket carrying IPv4 counts as IPv4; genuine IPv6 (and the
    // wildcard listener, which names no IPv4 address) does not.
    EXPECT_FALSE(ipv4_endpoints(rows[0]));
    auto mapped = ipv4_endpoints(rows[1]);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->local, sa("127.0.0.1:40000"));
    EXPECT_EQ(mapped->remote, sa("127.0.0.1:8080"));
    EXPECT_FALSE(ipv4_endpoints(rows[2]));
    auto listener = ipv4_endpoints(rows[3]);
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->remote, sa("0.0.0.0:0"));
}

// Linux numbers its states differently from the Windows table: 1 is Established here but Closed
// there. 0x0C is the highest code with a state of its own.
TEST(ProcNetTcp, StateCodes) {
    EXPECT_EQ(tcp_state_from_linux(0x01), TcpState::Established);
    EXPECT_EQ(tcp_state_from_linux(0x06), TcpState::TimeWait);
    EXPECT_EQ(tcp_state_from_linux(0x0A), TcpState::Listen);
    EXPECT_EQ(tcp_state_from_linux(0x0C), TcpState::NewSynReceived);
    EXPECT_EQ(tcp_state_from_linux(0x0D), TcpState::Unknown);
}

}  // namespace
}  // namespace corvanta::sniffer

#include "sniffer/tcp_owner_table.hpp"

#include <gtest/gtest.h>

namespace corvanta::sniffer {
namespace {

using base::SocketAddr;
using Bytes = std::vector<std::uint8_t>;

SocketAddr sa(const char* text) { return *SocketAddr::parse(text); }

void le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

// One MIB_TCPROW_OWNER_PID as Windows lays it out: addresses in network
// order, the port in network order in the word's first two bytes with
// leftovers after it.
void row(Bytes& b, std::uint32_t state, Bytes local, std::uint16_t lport, Bytes remote, std::uint16_t rport,
         std::uint32_t pid) {
    le32(b, state);
    b.insert(b.end(), local.begin(), local.end());
    b.insert(b.end(), {std::uint8_t(lport >> 8), std::uint8_t(lport), 0xAB, 0xCD});
    b.insert(b.end(), remote.begin(), remote.end());
    b.insert(b.end(), {std::uint8_t(rport >> 8), std::uint8_t(rport), 0xAB, 0xCD});
    le32(b, pid);
}

Bytes table() {
    Bytes b;
    le32(b, 3);
    row(b, 2, {0, 0, 0, 0}, 445, {0, 0, 0, 0}, 0, 4);
    row(b, 5, {192, 168, 1, 5}, 50000, {203, 0, 113, 9}, 443, 0x00012345);
    row(b, 11, {127, 0, 0, 1}, 50001, {127, 0, 0, 1}, 7890, 0);
    return b;
}

TEST(TcpOwnerTable, DecodesRowsPortsAndStates) {
    const auto rows = decode_tcp_owner_table(table());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (TcpRow{TcpState::Listen, sa("0.0.0.0:445"), sa("0.0.0.0:0"), 4}));
    EXPECT_EQ(rows[1], (TcpRow{TcpState::Established, sa("192.168.1.5:50000"), sa("203.0.113.9:443"), 0x12345}));
    EXPECT_EQ(rows[2], (TcpRow{TcpState::TimeWait, sa("127.0.0.1:50001"), sa("127.0.0.1:7890"), 0}));
}

TEST(TcpOwnerTable, ReadsNoMoreRowsThanCountAndBufferAllow) {
    auto full = table();
    // The count says more rows than the buffer holds ...
    Bytes over = full;
    over[0] = 9;
    EXPECT_EQ(decode_tcp_owner_table(over).size(), 3u);
    // ... a cut-off last row is not read ...
    Bytes cut(full.begin(), full.end() - 1);
    EXPECT_EQ(decode_tcp_owner_table(cut).size(), 2u);
    // ... and spare bytes after the counted rows are ignored.
    Bytes under = full;
    under[0] = 1;
    EXPECT_EQ(decode_tcp_owner_table(under).size(), 1u);
    EXPECT_TRUE(decode_tcp_owner_table(Bytes{3, 0, 0}).empty());
    EXPECT_TRUE(decode_tcp_owner_table(Bytes{}).empty());
}

// MIB_UDPROW_OWNER_PID rows: local address and port (laid out as in the
// TCP table), owning pid; no more than the count and the buffer allow.
TEST(UdpOwnerTable, DecodesRowsAsFarAsCountAndBufferAllow) {
    Bytes b;
    le32(b, 2);
    b.insert(b.end(), {0, 0, 0, 0, 0x14, 0xE9, 0xAB, 0xCD});
    le32(b, 0x00012345);
    b.insert(b.end(), {10, 255, 0, 2, 0xC3, 0x50, 0, 0});
    le32(b, 7);
    const auto rows = decode_udp_owner_table(b);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (UdpBinding{sa("0.0.0.0:5353"), sa("0.0.0.0:0"), 0x12345}));
    EXPECT_EQ(rows[1], (UdpBinding{sa("10.255.0.2:50000"), sa("0.0.0.0:0"), 7}));
    EXPECT_EQ(decode_udp_owner_table(Bytes(b.begin(), b.end() - 1)).size(), 1u);
    b[0] = 1;
    EXPECT_EQ(decode_udp_owner_table(b).size(), 1u);
    EXPECT_TRUE(decode_udp_owner_table(Bytes{2, 0}).empty());
}

TEST(TcpOwnerTable, MibStates) {
    const std::pair<std::uint32_t, TcpState> cases[] = {
        {1, TcpState::Closed},    {2, TcpState::Listen},     {3, TcpState::SynSent},
        {4, TcpState::SynReceived}, {5, TcpState::Established}, {6, TcpState::FinWait1},
        {7, TcpState::FinWait2},  {8, TcpState::CloseWait},  {9, TcpState::Closing},
        {10, TcpState::LastAck},  {11, TcpState::TimeWait},  {12, TcpState::DeleteTcb},
        {0, TcpState::Unknown},   {13, TcpState::Unknown},
    };
    for (auto [code, state] : cases) EXPECT_EQ(tcp_state_from_mib(code), state) << code;
}

// A table function whose table changes size between calls, as a busy
// machine's does.
struct FakeTableCall {
    std::vector<std::uint32_t> sizes;  // table size at each call
    std::uint32_t status_override = 0;
    int calls = 0;
    TableCall fn() {
        return [this](std::uint8_t* buf, std::uint32_t& size) -> std::uint32_t {
            const std::uint32_t need = sizes[std::min<std::size_t>(calls, sizes.size() - 1)];
            ++calls;
            if (status_override != 0 && buf) return status_override;
            if (!buf || size < need) {
                size = need;
                return kWinInsufficientBuffer;
            }
            for (std::uint32_t i = 0; i < need; ++i) buf[i] = std::uint8_t(i);
            size = need;
            return kWinNoError;
        };
    }
};

TEST(FetchGrowingTable, RetriesWhenTheTableGrewBetweenProbeAndFill) {
    FakeTableCall steady{{28}};
    EXPECT_EQ(fetch_growing_table(steady.fn()).size(), 28u);
    EXPECT_EQ(steady.calls, 2);

    FakeTableCall grew{{28, 52, 52}};
    EXPECT_EQ(fetch_growing_table(grew.fn()).size(), 52u);
    EXPECT_EQ(grew.calls, 3);

    // Bounded: a table that keeps growing is given up.
    FakeTableCall racing{{28, 52, 76, 100, 124, 148}};
    EXPECT_TRUE(fetch_growing_table(racing.fn(), 3).empty());
    EXPECT_EQ(racing.calls, 4);
}

TEST(FetchGrowingTable, EmptyTableAndFailuresGiveNothing) {
    FakeTableCall none{{0}};
    EXPECT_TRUE(fetch_growing_table(none.fn()).empty());
    EXPECT_EQ(none.calls, 1);

    FakeTableCall failing{{28}};
    failing.status_override = 87;  // ERROR_INVALID_PARAMETER
    EXPECT_TRUE(fetch_growing_table(failing.fn()).empty());
    EXPECT_EQ(failing.calls, 2);
}

}  // namespace
}  // namespace corvanta::sniffer

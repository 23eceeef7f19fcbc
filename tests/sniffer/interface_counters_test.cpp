/*
 * Checks reading per-interface octet counters from /proc/net/dev text and adding them up. The
 * parser leaves the loopback flag false even for lo, and the sum goes by that flag, so it has to
 * be set between the two steps.
 */
#include "sniffer/interface_counters.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace corvanta::sniffer {
namespace {

TEST(ProcNetDev, ParsesReceivedAndSentOctets) {
    const char* text =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n"
        "    lo:  987654     100    0    0    0     0          0         0   987654     100    0    0    0     0 "
        "      0          0\n"
        "  eth0: 18446744073709551615 2 0 0 0 0 0 0 5000 3 0 0 0 0 0 0\n"
        "wlan0:12 1 0 0 0 0 0 0 34 1 0 0 0 0 0 0\n"
        " bad0: 1 2 3\n"
        " bad1: x 1 0 0 0 0 0 0 34 1 0 0 0 0 0 0\n";
    const auto rows = parse_proc_net_dev(text);
    // Two header lines and two malformed rows are skipped: bad0 has too few columns, bad1 a
    // received count that is no number.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (InterfaceCounters{"lo", false, 987654, 987654}));
    EXPECT_EQ(rows[1], (InterfaceCounters{"eth0", false, std::numeric_limits<std::uint64_t>::max(), 5000}));
    EXPECT_EQ(rows[2], (InterfaceCounters{"wlan0", false, 12, 34}));
}

TEST(TrafficSum, LeavesOutLoopbackAndWrapsOnOverflow) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const InterfaceCounters rows[] = {
        {"lo", true, 1000, 1000},
        {"eth0", false, max, 10},
        {"wlan0", false, 3, 20},
    };
    // Received is max + 3, which wraps modulo 2^64 to 2; sent is 10 + 20 = 30, without the 1000 of
    // lo.
    EXPECT_EQ(sum_traffic(rows), (TrafficTotals{2, 30}));
    EXPECT_EQ(sum_traffic({}), (TrafficTotals{0, 0}));
}

}  // namespace
}  // namespace corvanta::sniffer

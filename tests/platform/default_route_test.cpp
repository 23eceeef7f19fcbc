/*
 * Builds routing tables as text and hands them to pick_default_route, so the choice of a route is
 * checked without depending on the routes of the machine that runs it.
 */
#include "platform/default_route.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace corvanta::platform {
namespace {

// /proc/net/route prints each address as the native integer of its
// in-memory (network order) bytes.
std::string hex_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    std::uint8_t bytes[4] = {a, b, c, d};
    std::uint32_t v;
    std::memcpy(&v, bytes, 4);
    // Eight hex digits and the closing null.
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

std::string row(const char* iface, std::string dest, std::string gw, const char* flags, int metric, std::string mask) {
    return std::string(iface) + "\t" + dest + "\t" + gw + "\t" + flags + "\t0\t0\t" + std::to_string(metric) + "\t" +
           mask + "\t0\t0\t0\n";
}

const std::string kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
const std::string kZero = "00000000";

// The tun9, eth1, ctun0 and last eth0 rows have lower metrics than the expected 100, so each would
// win if its reason for exclusion were ignored; wlan0 qualifies but loses with 600.
TEST(DefaultRoute, PicksTheLowestMetricDefaultWithAGateway) {
    std::string table = kHeader +
                        row("wlan0", kZero, hex_of(192, 0, 2, 1), "0003", 600, kZero) +
                        row("tun9", kZero, kZero, "0001", 0, kZero) +  // no gateway
                        row("eth0", kZero, hex_of(198, 51, 100, 1), "0003", 100, kZero) +
                        row("eth1", kZero, hex_of(203, 0, 113, 1), "0002", 1, kZero) +  // not up
                        row("ctun0", hex_of(0, 0, 0, 0), kZero, "0001", 1, hex_of(128, 0, 0, 0)) +  // split half
                        row("eth0", hex_of(198, 51, 100, 0), kZero, "0001", 0, hex_of(255, 255, 255, 0));
    auto r = pick_default_route(table);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (NamedDefaultRoute{"eth0", "198.51.100.1"}));
}

TEST(DefaultRoute, NoneWithoutADefaultRoute) {
    EXPECT_FALSE(pick_default_route(kHeader));
    EXPECT_FALSE(pick_default_route(""));
    // A subnet route alone: its destination is not zero.
    EXPECT_FALSE(pick_default_route(kHeader + row("eth0", hex_of(192, 0, 2, 0), kZero, "0001", 0,
                                                   hex_of(255, 255, 255, 0))));
}

}  // namespace
}  // namespace corvanta::platform

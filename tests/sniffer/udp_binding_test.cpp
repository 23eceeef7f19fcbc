/*
 * Checks how datagram_sender picks one socket from a UDP table for a datagram with known ends.
 * Several sockets may share a port, so candidates are ranked by how closely they fit: connected to
 * the peer, bound to the address, bound to every IPv4 address, then dual-stack. Sockets an answer
 * couldn't reach are left out, even when no other remains.
 */
#include "sniffer/udp_binding.hpp"

#include <gtest/gtest.h>

namespace corvanta::sniffer {
namespace {

base::SocketAddr sa(const char* text) { return *base::SocketAddr::parse(text); }

// Which socket sent 10.255.0.2:5353 -> 10.255.0.1:53: the one an answer
// would reach, whatever order the table lists them in.
TEST(DatagramSender, TheSocketAnAnswerWouldReach) {
    const SocketEnds datagram{sa("10.255.0.2:5353"), sa("10.255.0.1:53")};
    const UdpBinding connected{sa("10.255.0.2:5353"), sa("10.255.0.1:53"), 1};
    const UdpBinding on_address{sa("10.255.0.2:5353"), sa("0.0.0.0:0"), 2};
    const UdpBinding on_any{sa("0.0.0.0:5353"), sa("0.0.0.0:0"), 3};
    const UdpBinding dual_stack{sa("[::]:5353"), sa("[::]:0"), 4};
    // Both ends are IPv4-mapped, so they have to be unmapped before they can equal the datagram's
    // IPv4 ends.
    const UdpBinding mapped{sa("[::ffff:10.255.0.2]:5353"), sa("[::ffff:10.255.0.1]:53"), 5};
    const struct {
        const char* what;
        std::vector<UdpBinding> table;
        std::optional<std::uint32_t> sender;
    } cases[] = {
        {"connected before bound to the address", {on_any, on_address, connected}, 1},
        {"bound to the address before every address", {dual_stack, on_any, on_address}, 2},
        {"IPv4 before dual-stack", {dual_stack, on_any}, 3},
        {"a dual-stack socket", {dual_stack}, 4},
        {"connected through a dual-stack socket", {dual_stack, mapped}, 5},
        {"connected elsewhere", {{sa("10.255.0.2:5353"), sa("10.255.0.1:5353"), 6}}, std::nullopt},
        {"connected to another server", {{sa("0.0.0.0:5353"), sa("192.0.2.1:53"), 7}}, std::nullopt},
        {"another address", {{sa("127.0.0.1:5353"), sa("0.0.0.0:0"), 8}}, std::nullopt},
        {"another port", {{sa("0.0.0.0:5354"), sa("0.0.0.0:0"), 9}}, std::nullopt},
        {"an IPv6 address", {{sa("[2001:db8::1]:5353"), sa("[::]:0"), 10}}, std::nullopt},
        {"no socket left", {}, std::nullopt},
    };
    // The ranked cases list weaker fits first: in the first one, taking the first usable row would
    // give 3 instead of 1.
    for (const auto& c : cases) EXPECT_EQ(datagram_sender(c.table, datagram), c.sender) << c.what;
}

}  // namespace
}  // namespace corvanta::sniffer

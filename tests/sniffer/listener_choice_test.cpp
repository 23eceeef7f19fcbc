// Which listener a connection to a local proxy's configured address reaches.
#include "sniffer/listener_choice.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::sniffer {
namespace {

// Runs reached_listeners over a table of listening addresses and compares the positions it returns
// with the expected ones. Addresses are written as text and must parse, since sa() dereferences
// the result unchecked. The rows pin down an order of preference: the exact address, then a
// wildcard of the same family, then [::] for an IPv4 address.
base::SocketAddr sa(const std::string& text) { return *base::SocketAddr::parse(text); }

TEST(ReachedListeners, OnlyTheConfiguredAddressOrAWildcardInItsPlace) {
    struct Case {
        const char* what;
        const char* address;
        std::vector<const char*> listening;
        // Zero-based positions in listening, in ascending order; empty when no listener is
        // reached.
        std::vector<std::size_t> reached;
    };
    // An IPv4-mapped address counts as its IPv4 form on either side. Where two sockets share the
    // address, both positions 0 and 2 are returned and [::1] at 1 is passed over.
    const Case cases[] = {
        {"the proxy beside listeners at every other address of its port", "127.0.0.1:1080",
         {"127.0.0.2:1080", "[::1]:1080", "192.0.2.2:1080", "[::ffff:127.0.0.3]:1080", "127.0.0.1:1080"},
         {4}},
        {"listeners at other addresses and ports only", "127.0.0.1:1080",
         {"127.0.0.2:1080", "[::1]:1080", "192.0.2.2:1080", "[::ffff:127.0.0.3]:1080", "127.0.0.1:1081"},
         {}},
        {"an IPv4-mapped listener at the address", "127.0.0.1:1080", {"[::ffff:127.0.0.1]:1080"}, {0}},
        {"the address given IPv4-mapped", "[::ffff:127.0.0.1]:1080", {"127.0.0.2:1080", "127.0.0.1:1080"}, {1}},
        {"the exact address before a wildcard", "127.0.0.1:1080", {"0.0.0.0:1080", "127.0.0.1:1080"}, {1}},
        {"an IPv4 wildcard before a dual-stack one", "127.0.0.1:1080", {"[::]:1080", "0.0.0.0:1080"}, {1}},
        {"a dual-stack wildcard alone", "127.0.0.1:1080", {"[::]:1080"}, {0}},
        {"sockets sharing the address", "127.0.0.1:1080", {"127.0.0.1:1080", "[::1]:1080", "127.0.0.1:1080"},
         {0, 2}},
        {"IPv6: the exact address", "[::1]:1080", {"0.0.0.0:1080", "127.0.0.1:1080", "[::1]:1080"}, {2}},
        {"IPv6: no IPv4 wildcard", "[::1]:1080", {"0.0.0.0:1080"}, {}},
        {"IPv6: the IPv6 wildcard", "[::1]:1080", {"[::]:1080"}, {0}},
    };
    for (const auto& c : cases) {
        std::vector<base::SocketAddr> listening;
        // Keeps the row's order, which the expected positions rely on.
        for (const char* l : c.listening) listening.push_back(sa(l));
        EXPECT_EQ(reached_listeners(listening, sa(c.address)), c.reached) << c.what;
    }
}

}  // namespace
}  // namespace corvanta::sniffer

/*
 * Checks how the answer of "ip route get" becomes a route. parse_route_get is fed bare text and
 * gives the interface name with the route's line. route_via_ip is fed whole command results by a
 * fake runner, and also has to turn the name into an index and tell a missing route from a failed
 * lookup.
 */
#include "platform/route_lookup.hpp"

#include <gtest/gtest.h>

#include "fakes/recording_command_runner.hpp"

namespace corvanta::platform {
namespace {

TEST(ParseRouteGet, TheMatchedRouteAndItsInterface) {
    // The parsed text is the first line without its trailing space, so the "cache" line is
    // dropped. The interface is the word after "dev"; a line with no such word gives nothing.
    const struct {
        const char* text;
        std::optional<NamedChosenRoute> parsed;
    } cases[] = {
        {"128.0.0.0/1 dev ctun0 proto 142 scope link metric 1 \n",
         NamedChosenRoute{"ctun0", "128.0.0.0/1 dev ctun0 proto 142 scope link metric 1"}},
        {"128.0.0.0/1 via 192.0.2.1 dev veth-h \n    cache \n",
         NamedChosenRoute{"veth-h", "128.0.0.0/1 via 192.0.2.1 dev veth-h"}},
        {"default via 192.0.2.1 dev eth0 table 100\n", NamedChosenRoute{"eth0", "default via 192.0.2.1 dev eth0 table 100"}},
        {"unreachable 10.0.0.0/8\n", std::nullopt},
        {"128.0.0.0/1 dev\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_route_get(c.text), c.parsed) << c.text;
}

// A lookup that could not be made must never read as "no route": the route
// check would take the capture's routes for gone and drop them.
TEST(RouteViaIp, TellsNoRouteFromALookupNotMade) {
    // Route is a value holding a route, NoRoute a value holding an empty optional, NotMade an
    // error. Exit code 2 with the kernel's answer is NoRoute, while 1 and -1 are NotMade.
    enum class Seen { Route, NoRoute, NotMade };
    const struct {
        const char* what;
        base::Result<base::CommandOutput> answer;
        Seen seen;
    } cases[] = {
        {"matched", base::CommandOutput{0, "128.0.0.0/1 dev ctun0 proto 142 scope link metric 1 \n", ""}, Seen::Route},
        {"the kernel knows no route", base::CommandOutput{2, "", "RTNETLINK answers: Network is unreachable\n"},
         Seen::NoRoute},
        {"an unreachable route", base::CommandOutput{0, "unreachable 10.0.0.0/8\n", ""}, Seen::NoRoute},
        {"ip could not start", base::Error("Too many open files"), Seen::NotMade},
        {"ip was killed", base::CommandOutput{-1, "", ""}, Seen::NotMade},
        {"ip had no netlink socket", base::CommandOutput{1, "", "Cannot open netlink socket: Too many open files\n"},
         Seen::NotMade},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::RecordingCommandRunner runner;
        runner.respond_with([&](const base::Command&) { return c.answer; });
        // Only ctun0 has an index here, so the 40 expected below shows that the name parsed from
        // the text was the one looked up.
        const auto got = route_via_ip(runner, base::Ipv4Addr(192, 0, 0, 1), [](const std::string& name) {
            return std::uint32_t{name == "ctun0" ? 40u : 0u};
        });
        ASSERT_EQ(runner.commands().size(), 1u);
        EXPECT_EQ(runner.commands()[0], (base::Command{"ip", {"-4", "route", "get", "fibmatch", "192.0.0.1"}}));
        switch (c.seen) {
        case Seen::Route:
            // The outer result is tested first, since only a success holds an optional to look
            // into.
            ASSERT_TRUE(got && *got);
            EXPECT_EQ(**got, (ChosenRoute{40, "128.0.0.0/1 dev ctun0 proto 142 scope link metric 1"}));
            break;
        case Seen::NoRoute:
            ASSERT_TRUE(got);
            EXPECT_FALSE(*got);
            break;
        case Seen::NotMade:
            EXPECT_FALSE(got);
            break;
        }
    }
}

}  // namespace
}  // namespace corvanta::platform

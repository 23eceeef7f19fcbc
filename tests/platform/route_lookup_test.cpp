#include "platform/route_lookup.hpp"

#include <gtest/gtest.h>

namespace corvanta::platform {
namespace {

TEST(ParseRouteGet, TheMatchedRouteAndItsInterface) {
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

}  // namespace
}  // namespace corvanta::platform

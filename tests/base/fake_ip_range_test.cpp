// The one fake-IP range: its text (split routes, configuration) and its
// numbers (the pool, the refusals) name the same network.
#include <gtest/gtest.h>

#include "base/service_constants.hpp"

namespace corvanta::base {
namespace {

TEST(FakeIpRange, OnlyIpv4In198_18Slash15) {
    struct Case {
        const char* ip;
        bool fake;
    } cases[] = {{"198.18.0.7", true},      {"198.19.255.255", true}, {"198.20.0.1", false},
                 {"198.17.255.255", false}, {"10.0.0.1", false},      {"::ffff:198.18.0.1", false}};
    for (const auto& c : cases) EXPECT_EQ(in_fake_ip_range(*IpAddr::parse(c.ip)), c.fake) << c.ip;
}

TEST(FakeIpRange, TextAndNumbersNameTheSameNetwork) {
    EXPECT_EQ(kFakeIpNetwork.to_string() + "/" + std::to_string(kFakeIpPrefixLength), kFakeIpRange);
}

}  // namespace
}  // namespace corvanta::base

// Which processes serve a local proxy: asked of the process lookup, and
// remembered only briefly and in bounded number.
#include "engine/local_proxy_processes.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_process_sniffer.hpp"
#include "support/fake_clock.hpp"

namespace corvanta::engine {
namespace {

const std::vector<proxy::LocalProxy> kSocks{{"local-socks", 1080}};
const std::vector<proxy::LocalProxy> kBoth{{"local-socks", 1080}, {"local-http", 3128}};

TEST(LocalProxyProcesses, AnswersAreRememberedBrieflyAndForTheirPortsOnly) {
    testing::FakeClock clock;
    auto sniffer = std::make_shared<testing::FakeProcessSniffer>();
    sniffer->listeners = {{10, 1080}, {20, 3128}};
    LocalProxyProcesses processes(sniffer, clock.fn());

    EXPECT_EQ(processes.remembered(10, kSocks), std::nullopt);
    EXPECT_TRUE(processes.look_up(10, kSocks));
    EXPECT_FALSE(processes.look_up(20, kSocks)) << "it listens, but on no port of these proxies";
    EXPECT_TRUE(processes.look_up(20, kBoth));
    EXPECT_EQ(processes.remembered(10, kSocks), std::optional<bool>(true));
    EXPECT_EQ(processes.remembered(20, kBoth), std::optional<bool>(true));
    EXPECT_EQ(processes.remembered(10, kBoth), std::nullopt) << "the outbounds changed since";

    // The proxy has stopped listening: seen once the answer has aged.
    sniffer->listeners.clear();
    clock.now += LocalProxyProcesses::kTtl - std::chrono::milliseconds(1);
    EXPECT_EQ(processes.remembered(20, kBoth), std::optional<bool>(true));
    clock.now += std::chrono::milliseconds(1);
    EXPECT_EQ(processes.remembered(20, kBoth), std::nullopt);
    EXPECT_FALSE(processes.look_up(20, kBoth));
}

// However many processes make connections, the memory stays within its
// capacity.
TEST(LocalProxyProcesses, RemembersAtMostItsCapacity) {
    testing::FakeClock clock;
    auto sniffer = std::make_shared<testing::FakeProcessSniffer>();
    LocalProxyProcesses processes(sniffer, clock.fn(), 8);
    for (std::uint32_t pid = 1; pid <= 100; ++pid) {
        processes.look_up(pid, kSocks);
        EXPECT_LE(processes.size(), 8u);
    }
    EXPECT_EQ(processes.remembered(100, kSocks), std::optional<bool>(false));
}

}  // namespace
}  // namespace corvanta::engine

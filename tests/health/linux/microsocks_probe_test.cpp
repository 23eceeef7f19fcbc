// The probe against a real microsocks (a Linux program; label `linux`).
#include "health/node_probe.hpp"

#include <gtest/gtest.h>

#include "support/loopback_peers.hpp"
#include "support/run_coroutine.hpp"

namespace corvanta::health {
namespace {

using namespace std::chrono_literals;

ProbeResult probe_socks5(std::uint16_t port) {
    // microsocks always answers: limits it never comes near, even under the
    // sanitizers on a busy machine.
    return testing::run_coroutine(probe_node("127.0.0.1", port, "SOCKS5", ProbeLimits{5000ms, 5000ms}));
}

TEST(ProbeNode, RealMicrosocksAnswersTheGreeting) {
    testing::Microsocks plain;
    ASSERT_TRUE(plain.ready());
    EXPECT_EQ(probe_socks5(plain.port()).message, "SOCKS5 握手成功");

    // A server that demands a password refuses the one method offered
    // (05 FF): the port answers, the handshake did not succeed.
    testing::Microsocks with_auth({"-u", "alice", "-P", "secret"});
    ASSERT_TRUE(with_auth.ready());
    const auto r = probe_socks5(with_auth.port());
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, "代理端口连通");
}

}  // namespace
}  // namespace corvanta::health

// The first free port of a range on loopback, as the programs that serve the
// dashboard pick it.
#include "apps/host/first_free_port.hpp"

#include <gtest/gtest.h>

#include <system_error>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace corvanta::apps::host {
namespace {

TEST(GuiPorts, FirstFreePortOfTheRangeOrAnErrorNamingTheRangeEnd) {
    asio::io_context io;
    // Three consecutive free ports, found by trying.
    std::uint16_t base = 0;
    std::vector<asio::ip::tcp::acceptor> held;
    for (std::uint16_t candidate = 47000; candidate < 48000 && base == 0; candidate += 7) {
        held.clear();
        try {
            for (int i = 0; i < 2; ++i) {
                held.emplace_back(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                                              std::uint16_t(candidate + i)));
            }
            base = candidate;
        } catch (const std::system_error&) {
        }
    }
    ASSERT_NE(base, 0);
    auto bound = bind_first_free_port(io, base, 5);
    ASSERT_TRUE(bound) << bound.error().report();
    EXPECT_GE(bound_port(**bound), base + 2);

    auto none = bind_first_free_port(io, base, 2);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().report(), "Error: 无法在 127.0.0.1:" + std::to_string(base) + "-" +
                                         std::to_string(base + 2) + " 范围内绑定可用端口");
}

}  // namespace
}  // namespace corvanta::apps::host

// Listeners as every program of ours opens them: nobody else can bind the
// port beside us, not even with SO_REUSEADDR (which on Windows would
// otherwise let a second program take over the port's connections).
#include "apps/host/open_listener.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace corvanta::apps::host {
namespace {

TEST(OpenListener, ThePortIsOursAlone) {
    asio::io_context io;
    asio::ip::tcp::acceptor ours(io);
    ASSERT_FALSE(open_listener(ours, {asio::ip::make_address_v4("127.0.0.1"), 0}));
    const auto endpoint = ours.local_endpoint();

    for (bool reuse : {false, true}) {
        asio::ip::tcp::acceptor other(io);
        other.open(endpoint.protocol());
        if (reuse) other.set_option(asio::socket_base::reuse_address(true));
        std::error_code ec;
        other.bind(endpoint, ec);
        EXPECT_TRUE(ec) << "a second listener bound the port, reuse_address " << reuse;
    }
    // And a second listener of ours does not either.
    asio::ip::tcp::acceptor twin(io);
    EXPECT_TRUE(open_listener(twin, endpoint));
    EXPECT_FALSE(twin.is_open());
}

}  // namespace
}  // namespace corvanta::apps::host

// The built stack with its runner on an io_context: UDP in and out through
// the packet halves, and the end of everything once the sink is dropped.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "netstack/packet_codec.hpp"
#include "netstack/stack_builder.hpp"

namespace corvanta::netstack {
namespace {

// The text must be a valid address with a port, since the parse result is dereferenced unchecked.
base::SocketAddr sa(const char* text) { return *base::SocketAddr::parse(text); }

// An MTU of 40 is used up by the 20-byte IPv4 and TCP headers, and 70000 is more than the 65535
// bytes an IP packet can state as its length.
TEST(BuiltStack, RefusesAnMtuThatCannotCarryASegment) {
    EXPECT_FALSE(StackBuilder().mtu(40).build());
    EXPECT_FALSE(StackBuilder().mtu(70000).build());
    auto built = StackBuilder().mtu(1500).enable_udp(false).enable_tcp(true).build();
    ASSERT_TRUE(built);
    // A part that was switched off is left empty, while the build itself succeeds.
    EXPECT_FALSE(built->udp);
    EXPECT_TRUE(built->listener);
    EXPECT_TRUE(built->runner);
}

TEST(BuiltStack, UdpPassesThroughAndDroppingTheSinkEndsEverything) {
    auto built = StackBuilder().mtu(1500).build();
    ASSERT_TRUE(built);
    auto halves = std::move(built->stack).split();
    // Held by pointer so that the coroutine below can destroy it in the middle of the test.
    auto sink = std::make_unique<PacketSink>(std::move(halves.sink));
    UdpSocket udp = std::move(*built->udp);
    TcpListener listener = std::move(*built->listener);
    StackRunner runner = std::move(*built->runner);

    asio::io_context io;
    // Stays empty until run() returns, which tells a runner that never ended from one that ended
    // with an error.
    std::optional<base::VoidResult> ran;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { ran.emplace(co_await runner.run()); }, asio::detached);

    std::optional<UdpDatagram> query;
    std::vector<std::uint8_t> reply_packet;
    bool stream_ended = false, udp_ended = false, listener_ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const std::vector<std::uint8_t> payload{'q', 'u', 'e', 'r', 'y'};
            auto packet = detail::build_udp_packet(payload, sa("10.255.0.2:5353"), sa("10.255.0.1:53"));
            EXPECT_TRUE(co_await sink->send(std::move(*packet)));
            auto got = co_await udp.recv();
            if (got && *got) query = std::move(**got);
            const std::vector<std::uint8_t> answer{'a'};
            EXPECT_TRUE(co_await udp.send(answer, query->destination, query->source));
            auto out = co_await halves.stream.next();
            if (out && *out) reply_packet = std::move((*out)->bytes);
            sink.reset();  // the packet side goes away
            // The end shows in the outer layer of what each call returns, so the inner one is not
            // looked at.
            stream_ended = !(co_await halves.stream.next());
            udp_ended = !(co_await udp.recv());
            listener_ended = !(co_await listener.accept());
        },
        asio::detached);
    // Both coroutines run on this thread, so the captured locals need no lock and are checked only
    // after run() returns.
    io.run();

    ASSERT_TRUE(query);
    EXPECT_EQ(query->source.to_string(), "10.255.0.2:5353");
    EXPECT_EQ(query->destination.to_string(), "10.255.0.1:53");
    auto kind = detail::classify_packet(reply_packet);
    auto* reply = std::get_if<detail::UdpDatagramInfo>(&kind);
    // An empty or damaged packet would be classified as something else and stop the test here.
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->source.to_string(), "10.255.0.1:53");
    EXPECT_EQ(reply->destination.to_string(), "10.255.0.2:5353");
    EXPECT_TRUE(stream_ended);
    EXPECT_TRUE(udp_ended);
    EXPECT_TRUE(listener_ended);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(*ran) << "the runner ends normally once the sink is dropped";
}

}  // namespace
}  // namespace corvanta::netstack

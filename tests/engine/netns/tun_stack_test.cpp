// The adapter and the user-space stack together, with and without the TUN
// device's offloads: in a namespace of the test's own, a kernel TCP client
// sends data through the adapter to an echo server on the stack and reads
// it back. With offloads the device hands over segments longer than the MTU
// (the client's TSO) and takes the stack's (cut at the MSS by the kernel);
// without, every packet stays within the MTU. The bytes must come back
// whole either way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/packet_pumps.hpp"
#include "netstack/stack_builder.hpp"
#include "platform/process_runner.hpp"
#include "platform/tun_adapter.hpp"
#include "support/network_namespace.hpp"

namespace corvanta::engine {
namespace {

using testing::ScopedNetworkNamespace;

// The adapter session, noting the longest packet in each direction.
class MeasuredSession final : public platform::TunSession {
public:
    explicit MeasuredSession(std::shared_ptr<platform::TunSession> inner) : inner_(std::move(inner)) {}
    bool offloads() const override { return inner_->offloads(); }
    base::Result<std::optional<std::vector<std::uint8_t>>> receive() override { return inner_->receive(); }
    base::Result<std::size_t> receive_batch(std::vector<base::IpPacket>& out, std::size_t max,
                                            std::vector<std::vector<std::uint8_t>>& spare) override {
        // The caller's vector may already hold packets, so only those appended by this call are
        // noted.
        const std::size_t before = out.size();
        auto n = inner_->receive_batch(out, max, spare);
        for (std::size_t i = before; i < out.size(); ++i) note(longest_in, out[i].bytes.size());
        return n;
    }
    base::VoidResult send(std::span<const std::uint8_t> packet) override { return inner_->send(packet); }
    base::VoidResult send_packet(const base::IpPacket& packet) override {
        note(longest_out, packet.bytes.size());
        return inner_->send_packet(packet);
    }
    void stop() override { inner_->stop(); }

    std::atomic<std::size_t> longest_in{0};
    std::atomic<std::size_t> longest_out{0};

private:
    // Raises `longest` to `n` and never lowers it. A failed exchange reloads `seen` and the loop
    // compares again: with 1500 stored and n = 3000, a concurrent 4000 makes the exchange fail,
    // 3000 > 4000 is false, and 4000 stays.
    static void note(std::atomic<std::size_t>& longest, std::size_t n) {
        std::size_t seen = longest.load();
        while (n > seen && !longest.compare_exchange_weak(seen, n)) {
        }
    }
    std::shared_ptr<platform::TunSession> inner_;
};

// Echoes every accepted connection until its end of stream.
asio::awaitable<void> echo(netstack::TcpStream stream) {
    std::vector<std::byte> buf(65536);
    for (;;) {
        auto n = co_await stream.read(buf);
        if (!n || *n == 0) break;
        std::span<const std::byte> rest(buf.data(), *n);
        // A write may take only part of the span, so the rest is offered again until nothing is
        // left; reading on earlier would overwrite unsent bytes in `buf`.
        while (!rest.empty()) {
            auto w = co_await stream.write(rest);
            if (!w) co_return;
            rest = rest.subspan(*w);
        }
    }
    (void)stream.shutdown();
}

asio::awaitable<void> accept_echoes(netstack::TcpListener listener) {
    for (;;) {
        auto accepted = co_await listener.accept();
        if (!accepted) break;
        // Each echo is a coroutine of its own, so a busy connection does not hold up the next
        // accept; the stream moves into that coroutine's frame and lives as long as it does. An
        // accept that succeeds without a connection just goes round again.
        if (*accepted) asio::co_spawn(co_await asio::this_coro::executor, echo(std::move((*accepted)->stream)),
                                      asio::detached);
    }
}

// Sends `data` to 203.0.113.7:7 and reads the echo back (each wait at most
// 10 s); the bytes received.
std::vector<std::uint8_t> echo_through_adapter(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> back;
    // A socket belongs to the namespace of the thread that creates it, so this has to run on the
    // thread inside the test's namespace to reach the adapter.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7);
    ::inet_pton(AF_INET, "203.0.113.7", &to.sin_addr);
    // On Linux the send timeout bounds connect() as well, so a stack that never answers costs 10 s
    // and gives an empty result.
    const timeval limit{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return back;
    }
    // Reading has to go on while sending: the echo server does not read while its own write is
    // blocked, so a client that first sent all 4 MiB could fill the buffers both ways and stall.
    // Only this thread touches `back` until the join.
    std::thread reader([&] {
        std::vector<std::uint8_t> buf(65536);
        while (back.size() < data.size()) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) break;
            const ssize_t n = ::read(s, buf.data(), buf.size());
            if (n <= 0) break;
            back.insert(back.end(), buf.begin(), buf.begin() + n);
        }
    });
    std::size_t sent = 0;
    while (sent < data.size()) {
        // With MSG_NOSIGNAL a connection closed by the other side gives an error here instead of a
        // SIGPIPE that would kill the test process.
        const ssize_t n = ::send(s, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    ::shutdown(s, SHUT_WR);
    reader.join();
    ::close(s);
    return back;
}

class TunStack : public ::testing::TestWithParam<bool> {};

TEST_P(TunStack, CarriesBulkDataBothWays) {
    const bool offload = GetParam();
    ScopedNetworkNamespace ns("cv-tun-stack-" + std::to_string(::getpid()));
    ASSERT_TRUE(ns.created());
    ASSERT_TRUE(ns.run_inside([offload] {
        platform::TunAdapterRequest request{"cvts0", "Corvanta", "wintun.dll", 1500};
        request.offload = offload;
        auto opened = platform::open_tun_adapter(request);
        ASSERT_TRUE(opened) << opened.error().debug();
        auto session = std::make_shared<MeasuredSession>(opened->session);
        ASSERT_EQ(session->offloads(), offload) << "this kernel should grant the offloads";
        auto ip = [](std::vector<std::string> args) {
            auto out = platform::system_command_runner().run({"ip", std::move(args)});
            return out && out->success();
        };
        ASSERT_TRUE(ip({"addr", "add", "10.255.0.2/24", "dev", "cvts0"}));
        ASSERT_TRUE(ip({"route", "add", "203.0.113.0/24", "dev", "cvts0"}));

        auto built = netstack::StackBuilder().mtu(1500).enable_udp(false).tcp_offload(offload).build();
        ASSERT_TRUE(built);
        auto runner = std::make_shared<netstack::StackRunner>(std::move(*built->runner));
        auto halves = std::move(built->stack).split();
        auto queue = std::make_shared<PacketQueue>(kPacketQueueCapacity);
        auto running = std::make_shared<std::atomic<bool>>(true);
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        asio::co_spawn(io, runner->run(), asio::detached);
        asio::co_spawn(runner->executor(), adapter_to_stack_task(std::move(halves.sink), queue), asio::detached);
        asio::co_spawn(runner->executor(), stack_to_adapter_task(std::move(halves.stream), session, nullptr), asio::detached);
        asio::co_spawn(io, accept_echoes(std::move(*built->listener)), asio::detached);
        // From here to the joins there are only EXPECTs: an early return would destroy a joinable
        // std::thread, which terminates the process.
        std::thread io_thread([&] { io.run(); });
        std::thread reader(tun_reader_thread, running, session, PacketQueues{queue});

        std::vector<std::uint8_t> data(4 << 20);
        // A fixed generator gives the same data on each run, yet irregular, so lost or swapped
        // stretches show. The first step turns 12345 into 3554416254, whose bits 16 to 23 make the
        // byte 220.
        std::uint32_t x = 12345;
        for (auto& b : data) b = std::uint8_t((x = x * 1103515245 + 12345) >> 16);
        const std::vector<std::uint8_t> back = echo_through_adapter(data);
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data) << "the echo differs";
        if (offload) {
            EXPECT_GT(session->longest_in.load(), 1500u) << "no segment longer than the MTU came in";
            EXPECT_GT(session->longest_out.load(), 1500u) << "no segment longer than the MTU went out";
        } else {
            EXPECT_LE(session->longest_in.load(), 1500u);
            EXPECT_LE(session->longest_out.load(), 1500u);
        }

        // The chain ends: the reader with the session, the stack with the sink.
        running->store(false);
        // The flag is cleared first, so that a reader woken by the stop finds it false and ends
        // instead of reading on.
        session->stop();
        reader.join();
        // The guard kept io.run() going through moments without pending work. Unless it is let go
        // before the join, run() never returns and the join hangs.
        work.reset();
        io_thread.join();
    }));
}

INSTANTIATE_TEST_SUITE_P(Offloads, TunStack, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithOffloads" : "WithoutOffloads"; });

}  // namespace
}  // namespace corvanta::engine

// A proxy server that accepts and never answers must not hold a flow: the
// negotiation ends when the client leaves, and at the latest after its time
// limit.
#include "proxy/upstream_relay.hpp"

#include <thread>

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "base/asio_await.hpp"
#include "base/logger_of.hpp"
#include "flow.hpp"
#include "proxy/socks5_outbound.hpp"
#include "proxy/tcp_proxy_stream.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/loopback_peers.hpp"
#include "support/run_coroutine.hpp"

namespace corvanta::proxy {
namespace {

constexpr auto lg = &base::log::logger_of<"corvanta_proxy::test">;

using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::Bytes;
using testing::SilentListener;
using testing::ThreadedServer;
using testing::proxy_at;

const proto::TargetAddr kTarget(base::SocketAddr(base::Ipv4Addr(192, 0, 2, 1), 443));

// The SOCKS5 path with a handshake of the test's choosing (by default one
// that waits for the proxy's first byte, which a silent proxy never sends)
// and a time limit of the test's choosing.
asio::awaitable<base::Result<void>> wait_for_a_byte(tcp::socket& s, bool&) {
    std::uint8_t b = 0;
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&b, 1), base::use_tuple);
    if (ec) co_return base::Error(ec.message());
    co_return base::ok();
}

class WaitingOutbound final : public Outbound {
public:
    WaitingOutbound(std::uint16_t port, std::chrono::milliseconds limit, UpstreamHandshake handshake = wait_for_a_byte,
                    std::string tag = "waiting")
        : server_(proxy_at(port)), limit_(limit), handshake_(std::move(handshake)), tag_(std::move(tag)) {}
    asio::awaitable<base::Result<void>> handle(std::unique_ptr<ProxyStream> stream,
                                               const proto::TargetAddr& target) const override {
        static constexpr UpstreamTexts kTexts{
            .resolve_failed = "resolve {}:{}",
            .connecting = "connect {} for {}",
            .connect_failed = "connect {}",
            .handshake_failed = "handshake with {} for {}",
            .relayed = "relayed {} {}",
        };
        co_return co_await relay_through_upstream(std::move(stream), path_, server_, tag_, target, handshake_, kTexts,
                                                  lg(), limit_);
    }

private:
    DirectPath path_;
    proto::ProxyServer server_;
    std::chrono::milliseconds limit_;
    UpstreamHandshake handshake_;
    std::string tag_;
};

// The outbound's result for a client that sends `payload` and then either
// half-closes, resets, or stays until the outbound gives up.
enum class Client { HalfCloses, Resets, Stays };
base::Result<void> negotiate_with(const Outbound& outbound, const Bytes& payload, Client client) {
    asio::io_context outside, io;
    auto pair = testing::make_socket_pair(outside, io);
    auto fut = testing::start_coroutine(
        io, outbound.handle(std::make_unique<TcpProxyStream>(std::move(pair.flow)), kTarget));
    std::thread runner([&] { io.run(); });
    std::error_code ec;
    asio::write(pair.app, asio::buffer(payload), ec);
    if (client == Client::HalfCloses) pair.app.shutdown(tcp::socket::shutdown_send, ec);
    if (client == Client::Resets) {
        pair.app.set_option(asio::socket_base::linger(true, 0), ec);
        pair.app.close(ec);
    }
    runner.join();  // the outbound has finished
    return fut.get();
}

TEST(UpstreamNegotiation, EndsWhenTheClientLeavesBeforeTheProxyAnswers) {
    testing::LogCapture logs;
    SilentListener proxy;
    // A limit far beyond the test: only the client's leaving can end it.
    WaitingOutbound waiting(proxy.port(), 10min);
    auto closed = negotiate_with(waiting, {}, Client::HalfCloses);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), kClientLeftMessage);

    auto reset = negotiate_with(waiting, {}, Client::Resets);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().message(), kClientLeftMessage);

    // The real outbound behaves the same.
    Socks5Outbound socks(proxy_at(proxy.port()), std::make_shared<DirectPath>());
    auto via_socks = negotiate_with(socks, {}, Client::HalfCloses);
    ASSERT_FALSE(via_socks);
    EXPECT_EQ(via_socks.error().message(), kClientLeftMessage);
    // The proxy did nothing wrong: no warning about it.
    for (const auto& r : logs.records()) EXPECT_LT(r.level, spdlog::level::warn) << r;
}

// A stream whose first read waits for something else first (as a captured
// flow waits for its owner) and, like any awaited operation, throws when
// that wait is cancelled; later reads are the socket's own.
class WaitsBeforeItsFirstRead final : public ProxyStream {
public:
    explicit WaitsBeforeItsFirstRead(tcp::socket s) : inner_(std::move(s)) {}
    asio::awaitable<base::Result<std::size_t>> read(ReadBuffer buf) override {
        if (!waited_) {
            waited_ = true;
            asio::steady_timer never(co_await asio::this_coro::executor, 10min);
            co_await never.async_wait(asio::use_awaitable);
        }
        co_return co_await inner_.read(buf);
    }
    asio::awaitable<base::Result<std::size_t>> write(WriteBuffer data) override { return inner_.write(data); }
    asio::awaitable<base::Result<void>> flush() override { return inner_.flush(); }
    asio::awaitable<base::Result<void>> shutdown() override { return inner_.shutdown(); }

private:
    TcpProxyStream inner_;
    bool waited_ = false;
};

// Through an echoing proxy the client gets back exactly what it sent: the
// watch for the client leaving, cancelled in its first read when the tunnel
// stands, hands nothing of its unfilled buffer on.
TEST(UpstreamNegotiation, SendsOnlyTheClientsBytesWhenTheWatchIsCancelledInItsRead) {
    ThreadedServer proxy(testing::echo);
    const WaitingOutbound outbound(proxy.port(), 10min, [](tcp::socket&, bool&) -> asio::awaitable<base::Result<void>> {
        co_return base::ok();
    });

    asio::io_context outside, io;
    auto pair = testing::make_socket_pair(outside, io);
    auto fut = testing::start_coroutine(
        io, outbound.handle(std::make_unique<WaitsBeforeItsFirstRead>(std::move(pair.flow)), kTarget));
    std::thread runner([&] { io.run(); });
    std::error_code ec;
    asio::write(pair.app, asio::buffer(std::string_view("ping")), ec);
    pair.app.shutdown(tcp::socket::shutdown_send, ec);
    std::string back;
    for (char chunk[4096];;) {
        const std::size_t n = pair.app.read_some(asio::buffer(chunk), ec);
        if (ec) break;
        back.append(chunk, n);
    }
    runner.join();
    EXPECT_TRUE(fut.get());
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back, "ping");
}

TEST(UpstreamNegotiation, EndsAtItsTimeLimitWhileTheClientWaits) {
    SilentListener proxy;
    WaitingOutbound waiting(proxy.port(), 200ms);
    // A request sent at once is kept for later, not taken as leaving.
    auto r = negotiate_with(waiting, Bytes{'G', 'E', 'T'}, Client::Stays);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              (std::vector<std::string>{fmt::format("handshake with 127.0.0.1:{} for 192.0.2.1:443", proxy.port()),
                                        kNegotiationTimeoutMessage}));
}

// A proxy that refuses, never answers in time or turns the request down
// fails every flow sent to it: each failure is told at warn with the
// outbound's tag (escaped) and why, and a flood of them is cut short.
TEST(UpstreamNegotiation, AProxyThatFailsIsToldAtWarnNamingTheOutbound) {
    const std::uint16_t closed = testing::closed_loopback_port();
    SilentListener silent;
    ThreadedServer answering([](tcp::socket& s) {
        std::uint8_t b = 0;
        std::error_code ec;
        asio::read(s, asio::buffer(&b, 1), ec);  // until the outbound gives up
    });
    const UpstreamHandshake turned_down = [](tcp::socket&, bool&) -> asio::awaitable<base::Result<void>> {
        co_return base::Error("SOCKS5 用户名密码认证失败");
    };
    struct Case {
        const char* what;
        std::uint16_t port;
        std::chrono::milliseconds limit;
        UpstreamHandshake handshake;
        std::string tag;
        std::string told;  // the warning's text
    };
    const Case cases[] = {
        {"refused", closed, 10min, wait_for_a_byte, "waiting",
         fmt::format("代理出站 [waiting] 未能建立连接: connect 127.0.0.1:{}: ", closed)},
        {"never answers", silent.port(), 200ms, wait_for_a_byte, "silent\nproxy",
         fmt::format("代理出站 [silent\\nproxy] 未能建立连接: handshake with 127.0.0.1:{} for 192.0.2.1:443: {}",
                     silent.port(), kNegotiationTimeoutMessage)},
        {"turns the request down", answering.port(), 10min, turned_down, "refusing",
         fmt::format("代理出站 [refusing] 未能建立连接: handshake with 127.0.0.1:{} for 192.0.2.1:443: "
                     "SOCKS5 用户名密码认证失败",
                     answering.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::LogCapture logs;
        WaitingOutbound outbound(c.port, c.limit, c.handshake, c.tag);
        ASSERT_FALSE(negotiate_with(outbound, {}, Client::Stays));
        std::vector<testing::LogRecord> told;
        for (const auto& r : logs.records("corvanta_proxy::test"))
            if (r.level >= spdlog::level::warn) told.push_back(r);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_TRUE(told[0].text.starts_with(c.told)) << told[0].text;
    }
    {
        // A proxy that answers it cannot reach this target works: any
        // program may dial a dead host, and the proxy is not told of.
        testing::LogCapture logs;
        const UpstreamHandshake unreachable = [](tcp::socket&, bool& target_refused)
            -> asio::awaitable<base::Result<void>> {
            target_refused = true;
            co_return base::Error("SOCKS5 连接目标失败，错误码: 0x04");
        };
        WaitingOutbound outbound(answering.port(), 10min, unreachable, "working");
        ASSERT_FALSE(negotiate_with(outbound, {}, Client::Stays));
        for (const auto& r : logs.records("corvanta_proxy::test")) EXPECT_LT(r.level, spdlog::level::warn) << r;
    }

    testing::LogCapture logs;
    WaitingOutbound refused(closed, 10min);
    constexpr int kFlows = 200;
    for (int i = 0; i < kFlows; ++i) ASSERT_FALSE(negotiate_with(refused, {}, Client::Stays));
    std::size_t lines = 0;
    for (const auto& r : logs.records("corvanta_proxy::test")) lines += r.text.starts_with("代理出站 [waiting]");
    EXPECT_GE(lines, 1u);
    EXPECT_LT(lines, std::size_t(kFlows)) << "a dead proxy floods the log";
}

}  // namespace
}  // namespace corvanta::proxy

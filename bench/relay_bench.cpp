// Throughput of one flow through the outbounds' relay on loopback (the
// direct outbound's own connect refuses this computer, so the bench connects
// the upstream socket itself):
//   writer -> [flow socket | relay | upstream socket] -> sink
// next to the same path with a plain blocking read/write loop in the middle
// (the kernel copy that any relay must at least do). The relay benchmark
// pairs every transfer with a plain one and reports its speed as "ratio" to
// the plain copy's (aim: 0.8 or more).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include "proxy/relay.hpp"
#include "proxy/tcp_proxy_stream.hpp"

namespace {

using asio::ip::tcp;
using corvanta::proxy::TcpProxyStream;

constexpr std::size_t kTransfer = 64u << 20;
constexpr std::size_t kChunk = 8192;

// Reads to end of stream and says how much came.
std::size_t drain(tcp::socket& s) {
    std::vector<char> buf(65536);
    std::size_t total = 0;
    for (;;) {
        std::error_code ec;
        total += s.read_some(asio::buffer(buf), ec);
        if (ec) return total;
    }
}

void feed(tcp::socket& s) {
    std::vector<char> buf(65536, 'x');
    std::size_t left = kTransfer;
    while (left) {
        std::size_t n = std::min(left, buf.size());
        asio::write(s, asio::buffer(buf.data(), n));
        left -= n;
    }
    s.shutdown(tcp::socket::shutdown_send);
}

struct Sink {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    // Accepts one connection and drains it on a thread.
    std::future<std::size_t> take_one() {
        return std::async(std::launch::async, [this] {
            tcp::socket s = acceptor.accept();
            return drain(s);
        });
    }
};

// One transfer through a blocking copy loop; returns seconds.
double plain_copy_once() {
    asio::io_context io;
    Sink sink;
    auto drained = sink.take_one();
    tcp::acceptor front(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket writer(io);
    writer.connect(front.local_endpoint());
    tcp::socket client = front.accept();
    tcp::socket upstream(io);
    upstream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), sink.port()));

    auto start = std::chrono::steady_clock::now();
    std::thread copier([&] {
        std::vector<char> buf(kChunk);
        for (;;) {
            std::error_code ec;
            std::size_t n = client.read_some(asio::buffer(buf), ec);
            if (ec) break;
            asio::write(upstream, asio::buffer(buf.data(), n));
        }
        upstream.shutdown(tcp::socket::shutdown_send);
    });
    feed(writer);
    drained.get();
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    copier.join();
    return secs;
}

// The service's shape: one io_context run by two threads.
struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread a{[this] { io.run(); }}, b{[this] { io.run(); }};
    ~Runtime() {
        guard.reset();
        a.join();
        b.join();
    }
};

asio::awaitable<bool> relay_flow(tcp::socket flow, std::uint16_t sink_port) {
    tcp::socket upstream(co_await asio::this_coro::executor);
    asio::error_code ec;
    co_await upstream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), sink_port),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    auto r = co_await corvanta::proxy::relay_both_ways(std::make_unique<TcpProxyStream>(std::move(flow)),
                                                       std::move(upstream));
    co_return r.ok();
}

double relay_once(Runtime& rt) {
    Sink sink;
    auto drained = sink.take_one();
    asio::io_context outside;
    tcp::acceptor front(rt.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket writer(outside);
    writer.connect(front.local_endpoint());
    tcp::socket flow = front.accept();

    auto start = std::chrono::steady_clock::now();
    auto done = asio::co_spawn(
        rt.io, relay_flow(std::move(flow), sink.port()),
        asio::use_future);
    feed(writer);
    std::size_t got = drained.get();
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.close();
    if (!done.get() || got != kTransfer) throw std::runtime_error("relay transfer failed");
    return secs;
}

void BM_PlainKernelCopy(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(plain_copy_once());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_PlainKernelCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OutboundRelay(benchmark::State& state) {
    Runtime rt;
    double relay_total = 0, plain_total = 0;
    for (auto _ : state) {
        double secs = relay_once(rt);
        relay_total += secs;
        state.SetIterationTime(secs);
        // Paired with a plain copy under the same conditions (not timed).
        state.PauseTiming();
        plain_total += plain_copy_once();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
    state.counters["ratio"] = plain_total / relay_total;  // relay speed / plain copy speed
}
BENCHMARK(BM_OutboundRelay)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

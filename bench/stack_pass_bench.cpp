// One pass of the stack adapter's loop (take the packets in, poll the
// interface, service the connections, hand the output on) with N
// established but idle connections held: with no packet, and with one ACK
// for one of them. The clock stands still, so no timer is due. A pass must
// cost about the same with 10 connections as with 10,000: only what has work
// is looked at.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "netstack/runner_core.hpp"
#include "segments.hpp"
#include "stack/iface/any_address.hpp"

namespace {

using brindle::TcpControl;
using corvanta::netstack::StackSettings;
using corvanta::netstack::detail::RunnerCore;
using corvanta::netstack::detail::StackShared;
using corvanta::testing::ep;
using corvanta::testing::read_tcp;
using corvanta::testing::seg;
using corvanta::testing::tcp_packet;

struct Held {
    std::shared_ptr<StackShared> shared = std::make_shared<StackShared>();
    brindle::ManualClock* clock = nullptr;
    std::unique_ptr<RunnerCore> core;
    // Per connection: the client's end and the stack's next sequence number.
    std::vector<brindle::IpEndpoint> clients;
    std::vector<std::uint32_t> stack_next;
    const brindle::IpEndpoint server = ep(203, 0, 113, 7, 443);

    explicit Held(std::size_t n) {
        auto c = std::make_unique<brindle::ManualClock>(brindle::Instant::from_secs(1000));
        clock = c.get();
        auto iface = std::make_unique<brindle::Interface>(brindle::any_address_device_caps(1500), 7, clock->now());
        (void)brindle::configure_any_address(*iface);
        core = std::make_unique<RunnerCore>(shared, StackSettings{}, std::move(iface), std::move(c));
        for (std::size_t i = 0; i < n; ++i)
            clients.push_back(ep(10, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i), 40000));
        stack_next.resize(n);
        // The handshakes, in batches the size of the stack's inbound queue.
        for (std::size_t first = 0; first < n; first += 512) {
            const std::size_t last = std::min(n, first + 512);
            for (std::size_t i = first; i < last; ++i) push(tcp_packet(clients[i], server, seg(TcpControl::Syn, 1000)));
            pass();
            for (auto& p : take_output()) {
                const auto s = read_tcp(p);
                if (!s || s->control != TcpControl::Syn) continue;
                const std::size_t i = index_of(s->dst);
                stack_next[i] = s->seq + 1;
                push(tcp_packet(clients[i], server, seg(TcpControl::None, 1001, stack_next[i])));
            }
            pass();
            (void)take_output();
        }
    }
    ~Held() { core->finish(); }

    std::size_t index_of(const brindle::IpEndpoint& client) const {
        const auto& o = client.addr.v4().octets();
        return (std::size_t(o[1]) << 16) | (std::size_t(o[2]) << 8) | o[3];
    }
    void push(std::vector<std::uint8_t> packet) {
        std::lock_guard g(shared->mu);
        shared->inbound.push_back(corvanta::base::IpPacket{std::move(packet), {}});
    }
    std::vector<std::vector<std::uint8_t>> take_output() {
        std::lock_guard g(shared->mu);
        std::vector<std::vector<std::uint8_t>> out;
        for (auto& p : shared->outbound) out.push_back(std::move(p.bytes));
        shared->outbound.clear();
        return out;
    }
    void pass() {
        core->take_inbound();
        const brindle::Instant now = clock->now();
        core->poll(now);
        core->service_sockets(now);
        core->flush_output();
        benchmark::DoNotOptimize(core->sleep_after(now, false));
    }
};

void BM_IdlePass(benchmark::State& state) {
    Held held(std::size_t(state.range(0)));
    if (held.core->socket_count() != std::size_t(state.range(0))) state.SkipWithError("handshakes failed");
    for (auto _ : state) held.pass();
}
BENCHMARK(BM_IdlePass)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_PassWithOneAck(benchmark::State& state) {
    const std::size_t n = std::size_t(state.range(0));
    Held held(n);
    if (held.core->socket_count() != n) state.SkipWithError("handshakes failed");
    std::size_t k = 0;
    for (auto _ : state) {
        state.PauseTiming();
        k = (k + 7919) % n;
        held.push(tcp_packet(held.clients[k], held.server, seg(TcpControl::None, 1001, held.stack_next[k])));
        state.ResumeTiming();
        held.pass();
    }
}
BENCHMARK(BM_PassWithOneAck)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

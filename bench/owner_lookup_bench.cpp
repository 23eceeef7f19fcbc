// Owner lookups of ports that are new to the lookup's cache: each iteration
// opens one loopback connection (not timed), looks up its local port and
// closes it with a reset, so the kernel's tables keep their size. The rate
// is the number of new connections per second the lookup can keep up with.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include <benchmark/benchmark.h>

#include "sniffer/process_sniffer.hpp"

namespace {

int loopback_listener(std::uint16_t& port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s, 128) != 0) return -1;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// A connected client's local port, or 0.
std::uint16_t connect_to(int& fd, std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return 0;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void close_with_reset(int fd) {
    const linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

void BM_LookupNewPort(benchmark::State& state) {
    std::uint16_t listen_port = 0;
    const int listener = loopback_listener(listen_port);
    if (listener < 0) {
        state.SkipWithError("no loopback listener");
        return;
    }
    const auto sniffer = corvanta::sniffer::create_sniffer();
    std::int64_t found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        int client = -1;
        const std::uint16_t port = connect_to(client, listen_port);
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        state.ResumeTiming();

        const auto info = sniffer->lookup_by_local_port(
            {corvanta::base::SocketAddr(corvanta::base::Ipv4Addr(127, 0, 0, 1), port),
             corvanta::base::SocketAddr(corvanta::base::Ipv4Addr(127, 0, 0, 1), listen_port)});
        found += info.has_value();
        benchmark::DoNotOptimize(info);

        state.PauseTiming();
        if (accepted >= 0) close_with_reset(accepted);
        if (client >= 0) close_with_reset(client);
        state.ResumeTiming();
    }
    ::close(listener);
    state.SetItemsProcessed(state.iterations());
    if (found != state.iterations()) state.SkipWithError("a lookup found no owner");
}
BENCHMARK(BM_LookupNewPort)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

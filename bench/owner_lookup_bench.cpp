// Owner lookups of connections that are new to the lookup's cache: each
// iteration opens one loopback connection (not timed), looks up its owner and
// closes it with a reset, so the kernel's tables keep their size. The rate
// is the number of new connections per second the lookup can keep up with.
// Linux: the kernel's socket diagnostics (one request by 4-tuple) against
// the /proc tables (a walk over every TCP socket of the host), each with no
// and with 4,000 other connections open: only the second grows with them.
// And the quick lookup of a busy owner: a process that holds 0 or 4,000
// connections opens one more, which the quick lookup (no walk over the
// processes) must find.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "linux_sniffer.hpp"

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

// Idle loopback connections held open by a child process beside the
// measured ones, as other applications of the host hold theirs.
struct Crowd {
    pid_t pid = -1;
    explicit Crowd(std::int64_t count) {
        if (count == 0) return;
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            std::uint16_t port = 0;
            const int listener = loopback_listener(port);
            for (std::int64_t i = 0; listener >= 0 && i < count; ++i) {
                int c = -1;
                if (connect_to(c, port) == 0) break;
                (void)::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            }
            (void)!::write(ready[1], "r", 1);
            ::pause();
            ::_exit(0);
        }
        char c;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~Crowd() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

corvanta::sniffer::SocketEnds loopback_ends(std::uint16_t local_port, std::uint16_t remote_port) {
    return {corvanta::base::SocketAddr(corvanta::base::Ipv4Addr(127, 0, 0, 1), local_port),
            corvanta::base::SocketAddr(corvanta::base::Ipv4Addr(127, 0, 0, 1), remote_port)};
}

// Each iteration opens one connection to the listener (not timed), looks
// its owner up with `lookup(local port)` (timed; true when found) and closes
// it with a reset. The number of lookups that found the owner.
template <class Lookup>
std::int64_t lookups_of_new_connections(benchmark::State& state, int listener, std::uint16_t listen_port,
                                        Lookup lookup) {
    std::int64_t found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        int client = -1;
        const std::uint16_t port = connect_to(client, listen_port);
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        state.ResumeTiming();

        found += lookup(port) ? 1 : 0;

        state.PauseTiming();
        if (accepted >= 0) close_with_reset(accepted);
        if (client >= 0) close_with_reset(client);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    return found;
}

template <corvanta::sniffer::OwnerSource Source>
void BM_LookupNewConnection(benchmark::State& state) {
    std::uint16_t listen_port = 0;
    const int listener = loopback_listener(listen_port);
    if (listener < 0) {
        state.SkipWithError("no loopback listener");
        return;
    }
    const Crowd crowd(state.range(0));
    corvanta::sniffer::LinuxSniffer sniffer(&std::chrono::steady_clock::now, Source);
    const std::int64_t found = lookups_of_new_connections(state, listener, listen_port, [&](std::uint16_t port) {
        return sniffer.lookup_by_local_port(loopback_ends(port, listen_port)).has_value();
    });
    ::close(listener);
    if (found != state.iterations()) state.SkipWithError("a lookup found no owner");
}
BENCHMARK_TEMPLATE(BM_LookupNewConnection, corvanta::sniffer::OwnerSource::Diagnostics)
    ->Arg(0)
    ->Arg(4000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);
BENCHMARK_TEMPLATE(BM_LookupNewConnection, corvanta::sniffer::OwnerSource::ProcTables)
    ->Arg(0)
    ->Arg(4000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

// The owner is this process, busy with `range(0)` idle connections of its
// own; each new connection is its newest socket.
void BM_QuickLookupOfABusyOwner(benchmark::State& state) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::uint16_t listen_port = 0;
    const int listener = loopback_listener(listen_port);
    if (listener < 0) {
        state.SkipWithError("no loopback listener");
        return;
    }
    std::vector<int> held;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        int c = -1;
        if (connect_to(c, listen_port) == 0) break;
        held.push_back(c);
        held.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    corvanta::sniffer::LinuxSniffer sniffer;
    {
        // The slow way once, so that the quick way knows whom to look at.
        int c = -1;
        const std::uint16_t port = connect_to(c, listen_port);
        const int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        (void)sniffer.lookup_by_local_port(loopback_ends(port, listen_port));
        close_with_reset(a);
        close_with_reset(c);
    }
    const std::int64_t found = lookups_of_new_connections(state, listener, listen_port, [&](std::uint16_t port) {
        const auto info = sniffer.quick_lookup(loopback_ends(port, listen_port));
        return info && *info;
    });
    for (const int fd : held) close_with_reset(fd);
    ::close(listener);
    state.counters["found"] = benchmark::Counter(double(found) / double(state.iterations()));
}
BENCHMARK(BM_QuickLookupOfABusyOwner)->Arg(0)->Arg(4000)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();

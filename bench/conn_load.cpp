// Connection load for the capture benchmark: a server and two clients, each
// one epoll loop on one thread, so that the load generator itself is never
// what limits a rate.
//
//   conn_load serve <addr> <port>
//       accepts; a connection whose first 4 octets are "hold" is kept open
//       until the client closes it, any other 4 octets get a 64-octet reply
//       and the server closes.
//   conn_load rate <addr> <port> <seconds> <parallel>
//       short connections (connect, 4-octet request, 64-octet reply, close),
//       <parallel> at a time for <seconds>; prints
//       "<connections per second> <p50 us> <p99 us> <failures>".
//   conn_load hold <addr> <port> <count>
//       opens <count> connections, sends "hold" on each, prints "held <n>"
//       once all are open, and keeps them until standard input closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Both sides rely on this size: serve sends this many octets per reply, and rate counts an
// exchange as complete once it has received at least as many.
constexpr std::size_t kReplySize = 64;

// Lifts the soft descriptor limit to the hard one, which a process may do without privileges. Each
// connection costs a descriptor in every mode, so a low soft limit would cap the load. If either
// call fails the old limit stays, and a shortage shows up later as failed sockets.
void raise_fd_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &r);
    }
}

// Takes dotted IPv4 only: inet_pton resolves no host names. Bad text ends the whole process with
// status 2, the same status as wrong usage, so callers need no error path.
sockaddr_in address(const char* addr, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    if (::inet_pton(AF_INET, addr, &a.sin_addr) != 1) {
        std::fprintf(stderr, "bad address %s\n", addr);
        std::exit(2);
    }
    return a;
}

int serve(const char* addr, int port) {
    const sockaddr_in a = address(addr, port);
    // The listener must not block: the accept loop below runs until accept4 reports an error, and
    // with a blocking socket it would hang there once the queue is empty and starve the open
    // connections.
    const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ls < 0 || ::bind(ls, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4096) != 0) {
        std::perror("listen");
        return 1;
    }
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = ls;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
    // Octets of the request read so far, per connection; -1 once held.
    std::unordered_map<int, int> got;
    char reply[kReplySize];
    std::memset(reply, 'r', sizeof reply);
    std::vector<epoll_event> events(256);
    for (;;) {
        // A failed wait, for instance one interrupted by a signal, returns -1, so the inner loop
        // runs zero times and the wait is simply repeated.
        const int n = ::epoll_wait(ep, events.data(), int(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[std::size_t(i)].data.fd;
            if (fd == ls) {
                // One readiness event can stand for many queued connections, so the queue is
                // emptied in one go instead of paying for one epoll_wait per connection.
                for (;;) {
                    const int c = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) break;
                    epoll_event cev{};
                    cev.events = EPOLLIN | EPOLLRDHUP;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    // Assigning, not inserting, starts the count at zero even though the kernel
                    // hands out the descriptor numbers of closed connections again.
                    got[c] = 0;
                }
                continue;
            }
            char buf[512];
            // One read per event is enough because epoll is level-triggered here: octets left in
            // the socket make the next wait report it again.
            const ssize_t r = ::read(fd, buf, sizeof buf);
            auto it = got.find(fd);
            // Zero means the client closed, which is how a held connection ends. A negative result
            // other than EAGAIN, such as a reset, is treated the same way.
            if (r <= 0) {
                if (r < 0 && errno == EAGAIN) continue;
                got.erase(fd);
                ::close(fd);
                continue;
            }
            // The check comes after the read on purpose. The octets of a held connection must be
            // taken out of the socket even though they are ignored, or level-triggered epoll would
            // report it endlessly.
            if (it == got.end() || it->second < 0) continue;  // a held connection's further octets
            it->second += int(r);
            if (it->second < 4) continue;
            if (std::memcmp(buf, "hold", 4) == 0) {
                // The negative count marks the connection as held. It stays in epoll, so the
                // client's close still wakes the loop and releases the descriptor.
                it->second = -1;
                continue;
            }
            (void)!::write(fd, reply, sizeof reply);
            got.erase(it);
            ::close(fd);
        }
    }
}

// State of one connection in rate, from its connect until it is counted as finished or failed. The
// reply may arrive in pieces, so received adds up over several events, and sent keeps the request
// from being written twice.
struct Pending {
    Clock::time_point start;
    std::size_t received = 0;
    bool sent = false;
};

// Runs a closed loop: start_one opens a connection, the event loop carries it through request and
// reply, and each one that ends there is replaced until the time is up. After that nothing new
// starts and the loop only drains what is still open.
int rate(const char* addr, int port, double seconds, int parallel) {
    const sockaddr_in a = address(addr, port);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::unordered_map<int, Pending> open;
    std::vector<std::uint32_t> latencies;
    // Room for about a million samples up front, so that growing the vector does not disturb the
    // timing of a run of that length.
    latencies.reserve(1u << 20);
    std::size_t failures = 0;
    // Why connections failed, told on stderr so that a loss can be traced.
    std::size_t no_socket = 0, refused_at_connect = 0, errored = 0, cut_short = 0;
    // Only the first errno is kept, since later failures are often consequences of it; zero stands
    // for none seen.
    int first_error = 0;
    const auto begin = Clock::now();
    // Going through a duration of double permits fractions: 0.5 becomes 500 ms in the clock's own
    // ticks.
    const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto start_one = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ++failures;
            ++no_socket;
            return;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Taken before connect, so the latency covers the handshake as well as request and reply.
        const auto t = Clock::now();
        // A non-blocking connect normally reports EINPROGRESS; the outcome then arrives through
        // epoll, as EPOLLOUT on success or EPOLLERR on failure. Other errors are final and are
        // counted at once.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            ++failures;
            ++refused_at_connect;
            if (first_error == 0) first_error = errno;
            ::close(fd);
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        open.emplace(fd, Pending{t});
    };
    for (int i = 0; i < parallel; ++i) start_one();
    std::vector<epoll_event> events(256);
    while (!open.empty()) {
        // The timeout of one second lets the check below run even when no connection makes
        // progress.
        const int n = ::epoll_wait(ep, events.data(), int(events.size()), 1000);
        // Both conditions are needed: while events still arrive, the drain goes on even past the
        // ten seconds.
        if (n == 0 && Clock::now() > end + std::chrono::seconds(10)) break;  // stuck connections count as failed
        for (int i = 0; i < n; ++i) {
            const int fd = events[std::size_t(i)].data.fd;
            auto it = open.find(fd);
            if (it == open.end()) continue;
            Pending& p = it->second;
            const std::uint32_t ev = events[std::size_t(i)].events;
            bool done = false;
            bool failed = false;
            // epoll reports EPOLLERR without being asked for it. The cause of a failed connect has
            // to be fetched with SO_ERROR, because no system call here returned it through errno.
            if (ev & EPOLLERR) {
                failed = true;
                ++errored;
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (first_error == 0) first_error = err;
            } else {
                if (!p.sent && (ev & EPOLLOUT)) {
                    if (::write(fd, "ping", 4) != 4) failed = true;
                    p.sent = true;
                    epoll_event mod{};
                    // EPOLLOUT is dropped once the request is out. A connected socket is writable
                    // nearly all the time, so keeping it would turn the wait into a busy loop.
                    mod.events = EPOLLIN | EPOLLRDHUP;
                    mod.data.fd = fd;
                    ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &mod);
                }
                if (!failed && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) {
                    char buf[256];
                    // Reads until the socket is empty or the stream ends, so a reply and the close
                    // behind it are usually handled in one event.
                    for (;;) {
                        const ssize_t r = ::read(fd, buf, sizeof buf);
                        if (r > 0) {
                            p.received += std::size_t(r);
                            continue;
                        }
                        if (r < 0 && errno == EAGAIN) break;
                        // End of stream (or a reset): the exchange is over.
                        if (p.received >= kReplySize) {
                            done = true;
                        } else {
                            failed = true;
                            ++cut_short;
                            if (r < 0 && first_error == 0) first_error = errno;
                            // Details are printed for the first five cut-off connections only; a
                            // mass failure would otherwise flood stderr and slow the loop being
                            // measured.
                            if (cut_short <= 5) {
                                sockaddr_in local{};
                                socklen_t len = sizeof local;
                                ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
                                const auto now = Clock::now();
                                std::fprintf(stderr,
                                             "conn_load: port %u ended after %zu of %zu octets, %lld us after its "
                                             "connect, %lld ms into the run\n",
                                             unsigned(ntohs(local.sin_port)), p.received, kReplySize,
                                             (long long)std::chrono::duration_cast<std::chrono::microseconds>(
                                                 now - p.start).count(),
                                             (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 now - begin).count());
                            }
                        }
                        break;
                    }
                    // A full reply completes the exchange without waiting for the server's close.
                    // With 64 octets read and then EAGAIN, the connection is done here; with 40,
                    // it stays open for the next event.
                    if (p.received >= kReplySize) done = true;
                }
            }
            if (!done && !failed) continue;
            if (done) {
                // Must happen before the erase below, because p refers into the map entry.
                latencies.push_back(std::uint32_t(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - p.start).count()));
            } else {
                ++failures;
            }
            ::close(fd);
            open.erase(it);
            // The replacement starts after the old descriptor is closed and its entry erased, so a
            // reused descriptor number finds no stale entry, and the number of open connections
            // does not rise above the starting one.
            if (Clock::now() < end) start_one();
        }
    }
    // Includes the time needed to drain the last connections, whose completions are counted too,
    // so rate and time cover the same span.
    const double took = std::chrono::duration<double>(Clock::now() - begin).count();
    // The map still has entries only if the loop gave up on stuck connections; otherwise this adds
    // zero.
    failures += open.size();
    if (failures > 0) {
        std::fprintf(stderr,
                     "conn_load: %zu failed: %zu without a socket, %zu refused by connect, %zu with a socket error, "
                     "%zu ended before the reply, %zu still open 10 s after the end; first error: %s\n",
                     failures, no_socket, refused_at_connect, errored, cut_short, open.size(),
                     first_error ? std::strerror(first_error) : "none");
    }
    std::sort(latencies.begin(), latencies.end());
    // Picks from the sorted samples by truncated index. With 10 samples, 0.50 gives index 5, the
    // sixth smallest, and 0.99 gives 9, the largest. The clamp keeps the index inside the vector,
    // and no samples at all yield 0.
    auto pct = [&](double q) -> std::uint32_t {
        if (latencies.empty()) return 0;
        return latencies[std::min(latencies.size() - 1, std::size_t(q * double(latencies.size())))];
    };
    std::printf("%.0f %u %u %zu\n", double(latencies.size()) / took, pct(0.50), pct(0.99), failures);
    return 0;
}

// Uses blocking sockets, one after the other: connect returns only when the connection stands, so
// the count printed is of connections that are really open. The first failure stops the opening,
// but those already open are still held, and the exit status is 1.
int hold(const char* addr, int port, int count) {
    const sockaddr_in a = address(addr, port);
    std::vector<int> fds;
    fds.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            ::write(fd, "hold", 4) != 4) {
            std::perror("hold");
            if (fd >= 0) ::close(fd);
            break;
        }
        fds.push_back(fd);
    }
    std::printf("held %zu\n", fds.size());
    // Standard output to a pipe is buffered, so without the flush a script waiting for the line
    // would not see it while the process sits in the read below.
    std::fflush(stdout);
    char c;
    // Input is thrown away; only end of file or an error ends the wait.
    while (::read(0, &c, 1) > 0) {
    }
    for (const int fd : fds) ::close(fd);
    return fds.size() == std::size_t(count) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    raise_fd_limit();
    // An empty mode matches no branch, so a call without arguments falls through to the usage
    // text. Each mode also demands its exact argument count.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 4) return serve(argv[2], std::atoi(argv[3]));
    if (mode == "rate" && argc == 6) return rate(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atoi(argv[5]));
    if (mode == "hold" && argc == 5) return hold(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: %s serve <addr> <port> | rate <addr> <port> <seconds> <parallel> | "
                 "hold <addr> <port> <count>\n",
                 argv[0]);
    return 2;
}

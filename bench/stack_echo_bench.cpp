// Bulk echo throughput through the stack, as a share of what the TUN path
// itself carries.
//
// StackEcho: a kernel TCP client in a namespace of its own sends through a
// TUN device to an arbitrary address; the stack (any-address acceptance, a
// listener per SYN destination) echoes every octet back.
// TunForwarder: the same client and transfer, but a trivial forwarder copies
// packets between two TUN devices in two namespaces and the kernel's own TCP
// echoes on the far side: the cost of the TUN path without any TCP of ours.
// The ratio StackEcho / TunForwarder is printed at the end (aim: >= 0.5).
//
// Needs root; every namespace it makes is deleted before it ends.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "echo_loop.hpp"
#include "tun_device.hpp"
#include "tun_forward_loop.hpp"

namespace {

constexpr std::size_t kTransfer = 64u << 20;
constexpr const char* kServer = "198.51.100.7";
constexpr std::uint16_t kPort = 443;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Moves only the calling thread, not the process, into the network namespace. Sockets and devices
// belong to the namespace in which they were created, so a thread must call this before it opens
// them.
void enter_ns(const std::string& ns) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
    ::close(fd);
}

void must(const std::string& cmd) {
    if (sh(cmd) != 0) throw std::runtime_error("failed: " + cmd);
}

// Sends kTransfer octets to kServer:kPort from inside `ns` and reads the echo
// back; returns false on a short or wrong echo.
bool echo_transfer(const std::string& ns) {
    bool ok = false;
    // A thread of its own, because setns would otherwise leave the benchmark's thread in the
    // client's namespace. The join below makes reading ok afterwards well-defined.
    std::thread t([&] {
        enter_ns(ns);
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        ::inet_pton(AF_INET, kServer, &to.sin_addr);
        if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(s);
            return;
        }
        ::fcntl(s, F_SETFL, O_NONBLOCK);
        std::vector<std::uint8_t> out(1 << 16), in(1 << 16);
        // A sequence of 256 different values that then repeats: 3, 10, 17 and so on, wrapping from
        // 255 at i = 36 to 6 at i = 37. Lost or shifted octets thus show up as mismatches, which a
        // constant fill would hide.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(i * 7 + 3);
        std::size_t sent = 0, got = 0;
        bool mismatch = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Sending and receiving share one loop. Writing everything first would fill the buffers
        // along the path with unread echo, and both ends would wait for each other.
        while (got < kTransfer && std::chrono::steady_clock::now() < deadline) {
            // POLLOUT is asked for only while something is left to send; afterwards a writable
            // socket would make every poll return at once.
            pollfd p{s, short(POLLIN | (sent < kTransfer ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            if ((p.revents & POLLOUT) && sent < kTransfer) {
                // The position in the stream, taken modulo the buffer, tells where the pattern
                // continues. After 70,000 octets that is offset 4,464, and at most 61,072 octets
                // go out before the buffer wraps.
                const std::size_t off = sent % out.size();
                const ssize_t n = ::send(s, out.data() + off, std::min(out.size() - off, kTransfer - sent), MSG_NOSIGNAL);
                if (n > 0) sent += std::size_t(n);
            }
            // Hang-up and error also lead to recv, whose result of zero or less then ends the loop
            // instead of leaving it spinning.
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(s, in.data(), in.size(), 0);
                if (n <= 0) break;
                // Compares against the pattern at the stream position, so got may be advanced only
                // after this loop.
                for (ssize_t i = 0; i < n; ++i)
                    if (in[i] != out[(got + std::size_t(i)) % out.size()]) mismatch = true;
                got += std::size_t(n);
            }
        }
        ::shutdown(s, SHUT_WR);
        ::close(s);
        ok = got == kTransfer && !mismatch;
    });
    t.join();
    return ok;
}

// The namespaces, devices and threads of both setups, made once.
class Rig {
public:
    // The process id in the names keeps two runs at the same time apart.
    Rig() {
        const std::string id = std::to_string(::getpid());
        stack_ns_ = "cv-bench-stack-" + id;
        fwd_a_ = "cv-bench-fwda-" + id;
        fwd_b_ = "cv-bench-fwdb-" + id;
        for (const auto* ns : {&stack_ns_, &fwd_a_, &fwd_b_}) {
            must(std::string(CORVANTA_SOURCE_DIR "/scripts/test-netns.sh add ") + *ns + " " + id);
            made_.push_back(*ns);
            must("ip netns exec " + *ns + " ip link set lo up");
        }
        start_stack();
        start_forwarder();
    }
    // The order matters: the flag tells the loops to end, the joins wait until the threads have
    // let go of their devices and sockets, and only then are the namespaces deleted. Deletion uses
    // sh, not must, because a destructor must not throw.
    ~Rig() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        for (const auto& ns : made_) sh(std::string(CORVANTA_SOURCE_DIR "/scripts/test-netns.sh del ") + ns);
    }

    const std::string& stack_client_ns() const { return stack_ns_; }
    const std::string& forwarder_client_ns() const { return fwd_a_; }

private:
    // Waits for a setup thread to report 1 for ready or 2 for failed, for 200 steps of 10 ms,
    // about two seconds. A flag still at 0 after that counts as a failure too.
    void wait_flag(const std::atomic<int>& flag) {
        for (int i = 0; i < 200 && flag == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (flag != 1) throw std::runtime_error("setup thread failed");
    }

    // The thread creates the device inside the namespace and then runs the echo loop. The caller
    // stays in its own namespace and configures the device through ip netns exec, which it can do
    // only once the device exists, hence the wait first.
    void start_stack() {
        std::atomic<int> ready{0};
        threads_.emplace_back([this, &ready] {
            try {
                enter_ns(stack_ns_);
                brindle::test::TunDevice tun("cvbs0");
                ready = 1;
                brindle::test::run_echo_loop(tun.fd(), 1500, stop_,
                                             std::chrono::steady_clock::now() + std::chrono::hours(1));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "stack: %s\n", e.what());
                ready = 2;
            }
        });
        wait_flag(ready);
        const std::string in = "ip netns exec " + stack_ns_ + " ";
        must(in + "ip link set cvbs0 up");
        must(in + "ip addr add 192.0.2.1/24 dev cvbs0");
        // No interface in this namespace has the server's address; the route alone brings the
        // client's packets to the stack.
        must(in + "ip route add 198.51.100.0/24 dev cvbs0");
    }

    // Connects two namespaces with one copying thread, then puts a kernel TCP server on the far
    // side. The client's side mirrors the addresses and routes of the stack setup, so that both
    // benchmarks differ only in what is behind the TUN device.
    void start_forwarder() {
        std::atomic<int> ready{0};
        threads_.emplace_back([this, &ready] {
            try {
                enter_ns(fwd_a_);
                brindle::test::TunDevice a("cvfa0");
                // The thread switches namespace between the two devices. The first descriptor
                // keeps working, since a device remains in the namespace where it was made.
                enter_ns(fwd_b_);
                brindle::test::TunDevice b("cvfb0");
                ready = 1;
                corvanta::bench::forward_tun_packets(a.fd(), b.fd(), stop_);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "forwarder: %s\n", e.what());
                ready = 2;
            }
        });
        wait_flag(ready);
        const std::string a = "ip netns exec " + fwd_a_ + " ";
        const std::string b = "ip netns exec " + fwd_b_ + " ";
        must(a + "ip link set cvfa0 up");
        must(a + "ip addr add 192.0.2.1/24 dev cvfa0");
        must(a + "ip route add 198.51.100.0/24 dev cvfa0");
        must(b + "ip link set cvfb0 up");
        must(b + "ip addr add 198.51.100.7/24 dev cvfb0");
        // The way back: without it the server's kernel would have no route for its answers to
        // 192.0.2.1.
        must(b + "ip route add 192.0.2.0/24 dev cvfb0");

        // The kernel's own echo server on the far side.
        std::atomic<int> listening{0};
        // Started only after cvfb0 has its address, because bind to an address the namespace does
        // not own fails.
        threads_.emplace_back([this, &listening] {
            try {
                enter_ns(fwd_b_);
                const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const int one = 1;
                ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                sockaddr_in at{};
                at.sin_family = AF_INET;
                at.sin_port = htons(kPort);
                ::inet_pton(AF_INET, kServer, &at.sin_addr);
                if (::bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(l, 16) != 0)
                    throw std::runtime_error("listen");
                listening = 1;
                std::vector<std::uint8_t> buf(1 << 16);
                // Serves one client at a time. The 50 ms poll bounds how long a stop request goes
                // unnoticed between clients.
                while (!stop_) {
                    pollfd p{l, POLLIN, 0};
                    if (::poll(&p, 1, 50) <= 0) continue;
                    const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0) continue;
                    // Blocks in recv without looking at stop_, so it ends when the client closes;
                    // echo_transfer closes its socket before returning.
                    for (;;) {
                        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
                        if (n <= 0) break;
                        if (::send(c, buf.data(), std::size_t(n), MSG_NOSIGNAL) != n) break;
                    }
                    ::close(c);
                }
                ::close(l);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "echo server: %s\n", e.what());
                listening = 2;
            }
        });
        wait_flag(listening);
    }

    std::string stack_ns_, fwd_a_, fwd_b_;
    std::vector<std::string> made_;
    // Shared by all the threads of the rig and set once, by the destructor.
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

std::unique_ptr<Rig> g_rig;
// Octets per second of the best iteration; zero until that benchmark has completed all its
// iterations.
double g_stack_rate = 0;
double g_forwarder_rate = 0;

// Builds the rig on first use, so a run whose filter picks neither benchmark needs no root. A
// setup error becomes a skipped benchmark, and the null result tells run_echo to stop.
Rig* rig(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces");
        return nullptr;
    }
    if (!g_rig) {
        try {
            g_rig = std::make_unique<Rig>();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return nullptr;
        }
    }
    return g_rig.get();
}

// Times whole calls of echo_transfer, including the thread start and the connect, the same for
// both paths. The rate is stored only at the very end, so a failed echo leaves it at zero and no
// ratio is printed from a partial run.
void run_echo(benchmark::State& state, bool through_stack, double& rate) {
    Rig* r = rig(state);
    if (r == nullptr) return;
    const std::string& ns = through_stack ? r->stack_client_ns() : r->forwarder_client_ns();
    double best = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!echo_transfer(ns)) {
            state.SkipWithError("echo incomplete or wrong");
            return;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        // The best iteration is kept rather than the mean, so one disturbed transfer does not skew
        // the ratio.
        best = std::max(best, double(kTransfer) / secs);
    }
    // Counts each octet once, although it crosses the path in both directions.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kTransfer));
    rate = best;
}

void BM_TunForwarder(benchmark::State& state) { run_echo(state, false, g_forwarder_rate); }
void BM_StackEcho(benchmark::State& state) { run_echo(state, true, g_stack_rate); }

BENCHMARK(BM_TunForwarder)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StackEcho)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_rig.reset();
    // If a benchmark was skipped or filtered out, its rate is still zero; the check also avoids
    // dividing by it.
    if (g_stack_rate > 0 && g_forwarder_rate > 0)
        std::printf("stack echo / TUN forwarder throughput: %.1f / %.1f MB/s = %.2f\n", g_stack_rate / 1e6,
                    g_forwarder_rate / 1e6, g_stack_rate / g_forwarder_rate);
    return 0;
}

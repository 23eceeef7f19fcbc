// A trivial packet forwarder between two TUN devices, each made in a network
// namespace of its own; the scripts bring the devices up and address them.
// Runs until SIGINT or SIGTERM.
//
//   tun_forwarder [--offload] [--queues <n>] <namespace A> <device A> <namespace B> <device B>
//
// With --offload both devices move TCP segments of up to 64 KB per read and
// write with partial checksums (what the kernel's own offloads allow a TUN
// device), which is what a TUN path can carry at best. With --queues, each
// device has n queues and queue i of one is forwarded to queue i of the
// other by a thread of its own: the kernel spreads flows over the queues, so
// several flows are carried by several cores, as a forwarder built for many
// flows would.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tun_device.hpp"
#include "tun_forward_loop.hpp"

namespace {

std::atomic<bool> g_stop{false};

void enter_ns(const std::string& ns) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter namespace " + ns);
    ::close(fd);
}

int usage(const char* self) {
    std::fprintf(stderr, "usage: %s [--offload] [--queues <n>] <namespace A> <device A> <namespace B> <device B>\n",
                 self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool offload = false;
    int queues = 0;  // 0: one plain (single-queue) descriptor per device
    int at = 1;
    for (; at < argc && argv[at][0] == '-'; ++at) {
        const std::string opt = argv[at];
        if (opt == "--offload") {
            offload = true;
        } else if (opt == "--queues" && at + 1 < argc) {
            queues = std::atoi(argv[++at]);
            if (queues < 1 || queues > 64) return usage(argv[0]);
        } else {
            return usage(argv[0]);
        }
    }
    if (argc - at != 4) return usage(argv[0]);
    char** names = argv + at;
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_stop = true; };
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    try {
        const int n = queues == 0 ? 1 : queues;
        std::vector<std::unique_ptr<brindle::test::TunDevice>> a, b;
        enter_ns(names[0]);
        for (int i = 0; i < n; ++i) a.push_back(std::make_unique<brindle::test::TunDevice>(names[1], offload, queues > 0));
        enter_ns(names[2]);
        for (int i = 0; i < n; ++i) b.push_back(std::make_unique<brindle::test::TunDevice>(names[3], offload, queues > 0));
        std::printf("ready\n");
        std::fflush(stdout);
        std::vector<std::thread> threads;
        for (int i = 1; i < n; ++i)
            threads.emplace_back([&, i] { corvanta::bench::forward_tun_packets(a[i]->fd(), b[i]->fd(), g_stop); });
        corvanta::bench::forward_tun_packets(a[0]->fd(), b[0]->fd(), g_stop);
        for (auto& t : threads) t.join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tun_forwarder: %s\n", e.what());
        return 1;
    }
    return 0;
}

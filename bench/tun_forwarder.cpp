// A trivial packet forwarder between two TUN devices, each made in a network
// namespace of its own; the scripts bring the devices up and address them.
// Runs until SIGINT or SIGTERM.
//
//   tun_forwarder [--offload] <namespace A> <device A> <namespace B> <device B>
//
// With --offload both devices move TCP segments of up to 64 KB per read and
// write with partial checksums (what the kernel's own offloads allow a TUN
// device), which is what a TUN path can carry at best.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "tun_device.hpp"
#include "tun_forward_loop.hpp"

namespace {

std::atomic<bool> g_stop{false};

void enter_ns(const std::string& ns) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter namespace " + ns);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const bool offload = argc == 6 && std::string(argv[1]) == "--offload";
    if (argc != 5 && !offload) {
        std::fprintf(stderr, "usage: %s [--offload] <namespace A> <device A> <namespace B> <device B>\n", argv[0]);
        return 2;
    }
    char** names = argv + (offload ? 2 : 1);
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_stop = true; };
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    try {
        enter_ns(names[0]);
        brindle::test::TunDevice a(names[1], offload);
        enter_ns(names[2]);
        brindle::test::TunDevice b(names[3], offload);
        std::printf("ready\n");
        std::fflush(stdout);
        corvanta::bench::forward_tun_packets(a.fd(), b.fd(), g_stop);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tun_forwarder: %s\n", e.what());
        return 1;
    }
    return 0;
}

// stack_echo: the stack as a catch-all TCP echo server behind a TUN device.
//
//   stack_echo <tun-name> <seconds> [mtu]
//
// Ends on SIGTERM/SIGINT (once the open connections have closed, 5 s at
// most) or after <seconds>. Only for namespaces a test made.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "echo_loop.hpp"
#include "stack/panic.hpp"
#include "tun_device.hpp"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: stack_echo <tun-name> <seconds> [mtu]\n");
        return 2;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[2]));
    const std::size_t mtu = argc > 3 ? std::stoul(argv[3]) : 1500;
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    try {
        brindle::test::TunDevice tun(argv[1]);
        const brindle::test::EchoLoopStats s = brindle::test::run_echo_loop(tun.fd(), mtu, g_stop, deadline, std::chrono::seconds(5));
        std::printf("done connections=%zu open=%zu listen_errors=%zu\n", s.connections, s.open_at_end, s.listen_errors);
    } catch (const brindle::StackPanic& e) {
        std::fprintf(stderr, "stack panic: %s\n", e.what());
        return 3;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}

// stack_echo: the stack as a catch-all TCP echo server behind a TUN device.
//
//   stack_echo <tun-name> <seconds> [mtu]
//
// Opens the TUN device, feeds every TCP packet to an interface with
// any-address acceptance, gives every connection request a listening socket
// on exactly its destination (the loop the engine's stack adapter runs), and
// writes back every octet each connection receives. Ends on SIGTERM/SIGINT
// or after <seconds>. Only for namespaces a test made.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "stack/iface/any_address.hpp"
#include "stack/iface/queue_device.hpp"
#include "stack/storage/ring_buffer.hpp"
#include "tun_device.hpp"

namespace {

using namespace brindle;

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

// One echoed connection: what was received and not yet queued back.
struct Echo {
    SocketHandle handle;
    RingBuffer<std::uint8_t> pending{1 << 20};
    bool closed = false;
};

using ConnKey = std::pair<IpEndpoint, IpEndpoint>;  // remote, local

void service(SocketSet& sockets, Echo& e, std::vector<std::uint8_t>& scratch) {
    TcpSocket& tcp = sockets.get<TcpSocket>(e.handle);
    while (tcp.can_recv() && e.pending.window() > 0) {
        const std::size_t room = std::min(scratch.size(), e.pending.window());
        const std::size_t n = tcp.recv_slice(std::span(scratch).first(room));
        if (n == 0) break;
        e.pending.enqueue_slice(std::span<const std::uint8_t>(scratch).first(n));
    }
    while (tcp.can_send() && !e.pending.is_empty()) {
        const std::span<const std::uint8_t> front = e.pending.get_allocated(0, e.pending.len());
        const SendResult r = tcp.send_slice(front);
        if (!r.ok()) {
            std::fprintf(stderr, "socket send error: %s %s\n", std::string(debug_name(r.error())).c_str(),
                         std::string(debug_name(tcp.state())).c_str());
            tcp.abort();
            return;
        }
        if (*r == 0) break;
        e.pending.dequeue_allocated(*r);
    }
    const TcpState s = tcp.state();
    const bool peer_done = !tcp.may_recv() && s != TcpState::Listen && s != TcpState::SynReceived &&
                           s != TcpState::Established && s != TcpState::FinWait1 && s != TcpState::FinWait2;
    if (peer_done && e.pending.is_empty() && !e.closed) {
        tcp.close();
        e.closed = true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: stack_echo <tun-name> <seconds> [mtu]\n");
        return 2;
    }
    const std::string name = argv[1];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[2]));
    const std::size_t mtu = argc > 3 ? std::stoul(argv[3]) : 1500;
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    try {
        brindle::test::TunDevice tun(name);
        MonotonicClock clock;
        QueueDevice device(4096);
        Interface iface(any_address_device_caps(mtu), std::random_device{}(), clock.now());
        if (configure_any_address(iface)) {
            std::fprintf(stderr, "route table full\n");
            return 1;
        }
        SocketSet sockets;
        std::map<ConnKey, Echo> conns;
        std::vector<std::uint8_t> rx(65536);
        std::vector<std::uint8_t> scratch(65536);
        std::size_t listen_errors = 0;

        std::fprintf(stdout, "ready\n");
        std::fflush(stdout);
        while (!g_stop && std::chrono::steady_clock::now() < deadline) {
            for (int i = 0; i < 512; ++i) {
                const ssize_t n = ::read(tun.fd(), rx.data(), rx.size());
                if (n <= 0) break;
                std::vector<std::uint8_t> packet(rx.begin(), rx.begin() + n);
                const TcpPeek peek = peek_tcp_packet(packet);
                if (peek.kind == TcpPeek::Kind::NotTcp || peek.kind == TcpPeek::Kind::Malformed) continue;
                if (peek.kind == TcpPeek::Kind::Syn) {
                    const ConnKey key{peek.src, peek.dst};
                    // A retransmitted SYN belongs to the socket the first one made.
                    if (!conns.contains(key)) {
                        auto [socket, listened] = make_listening_socket(peek.dst);
                        if (!listened.ok()) {
                            ++listen_errors;
                            continue;
                        }
                        Echo& e = conns[key];
                        e.handle = sockets.add(std::move(socket));
                    }
                }
                device.push_received(std::move(packet));
            }

            const Instant now = clock.now();
            iface.poll(now, device, sockets);

            for (auto it = conns.begin(); it != conns.end();) {
                service(sockets, it->second, scratch);
                if (sockets.get<TcpSocket>(it->second.handle).state() == TcpState::Closed) {
                    (void)sockets.remove(it->second.handle);
                    it = conns.erase(it);
                } else {
                    ++it;
                }
            }
            // What servicing queued goes out in the same pass.
            iface.poll(clock.now(), device, sockets);

            while (auto p = device.take_sent()) (void)::write(tun.fd(), p->data(), p->size());

            const std::optional<Duration> delay = iface.poll_delay(clock.now(), sockets);
            const Duration wait = delay.value_or(Duration::from_millis(5));
            if (wait == Duration::zero()) continue;
            pollfd pfd{tun.fd(), POLLIN, 0};
            const timespec ts{static_cast<time_t>(wait.secs()), static_cast<long>(wait.total_micros() % 1000000 * 1000)};
            (void)::ppoll(&pfd, 1, &ts, nullptr);
        }
        std::fprintf(stdout, "done connections_open=%zu listen_errors=%zu\n", conns.size(), listen_errors);
    } catch (const StackPanic& e) {
        std::fprintf(stderr, "stack panic: %s\n", e.what());
        return 3;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}

// The stack as a catch-all TCP echo server over a TUN descriptor: the loop
// the engine's stack adapter will own, in its smallest form. Every TCP packet
// goes to an interface with any-address acceptance; each connection request
// gets a listening socket on exactly its destination (a retransmitted SYN
// reuses the socket the first one made); every octet a connection receives is
// written back; a connection the peer ended is closed once its echo is out,
// and removed when Closed.
//
// Shared by the namespace test's stack_echo program and the throughput bench.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "stack/iface/any_address.hpp"
#include "stack/iface/queue_device.hpp"
#include "stack/storage/ring_buffer.hpp"

namespace brindle::test {

struct EchoLoopStats {
    std::size_t connections = 0;
    std::size_t open_at_end = 0;
    std::size_t listen_errors = 0;
};

namespace echo_detail {

// One echoed connection: what was received and not yet queued back.
struct Echo {
    SocketHandle handle;
    RingBuffer<std::uint8_t> pending{1 << 20};
    bool closed = false;
};

inline void service(SocketSet& sockets, Echo& e, std::vector<std::uint8_t>& scratch) {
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

}  // namespace echo_detail

// Runs until `stop` is set or `deadline` passes; once stopped, it goes on
// for at most `drain` while connections are still open, so that those whose
// last segments are in flight can reach Closed. StackPanic escapes.
inline EchoLoopStats run_echo_loop(int tun_fd, std::size_t mtu, const std::atomic<bool>& stop,
                                   std::chrono::steady_clock::time_point deadline,
                                   std::chrono::steady_clock::duration drain = {}) {
    using echo_detail::Echo;
    MonotonicClock clock;
    QueueDevice device(4096);
    Interface iface(any_address_device_caps(mtu), std::random_device{}(), clock.now());
    if (configure_any_address(iface)) throw std::runtime_error("route table full");
    SocketSet sockets;
    std::map<std::pair<IpEndpoint, IpEndpoint>, Echo> conns;  // (remote, local)
    std::vector<std::uint8_t> rx(65536);
    std::vector<std::uint8_t> scratch(65536);
    EchoLoopStats stats;

    std::optional<std::chrono::steady_clock::time_point> drained_by;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (stop) {
            if (!drained_by) drained_by = now + drain;
            if (conns.empty() || now >= *drained_by) break;
        }
        for (int i = 0; i < 512; ++i) {
            const ssize_t n = ::read(tun_fd, rx.data(), rx.size());
            if (n <= 0) break;
            std::vector<std::uint8_t> packet(rx.begin(), rx.begin() + n);
            const TcpPeek peek = peek_tcp_packet(packet);
            if (peek.kind == TcpPeek::Kind::NotTcp || peek.kind == TcpPeek::Kind::Malformed) continue;
            if (peek.kind == TcpPeek::Kind::Syn) {
                const std::pair<IpEndpoint, IpEndpoint> key{peek.src, peek.dst};
                if (!conns.contains(key)) {
                    auto [socket, listened] = make_listening_socket(peek.dst);
                    if (!listened.ok()) {
                        ++stats.listen_errors;
                        continue;
                    }
                    conns[key].handle = sockets.add(std::move(socket));
                    ++stats.connections;
                }
            }
            device.push_received(std::move(packet));
        }

        iface.poll(clock.now(), device, sockets);
        for (auto it = conns.begin(); it != conns.end();) {
            echo_detail::service(sockets, it->second, scratch);
            if (sockets.get<TcpSocket>(it->second.handle).state() == TcpState::Closed) {
                (void)sockets.remove(it->second.handle);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
        // What servicing queued goes out in the same pass.
        iface.poll(clock.now(), device, sockets);
        while (auto p = device.take_sent()) (void)::write(tun_fd, p->data(), p->size());

        const Duration wait = iface.poll_delay(clock.now(), sockets).value_or(Duration::from_millis(5));
        if (wait == Duration::zero()) continue;
        pollfd pfd{tun_fd, POLLIN, 0};
        const timespec ts{static_cast<time_t>(wait.secs()), static_cast<long>(wait.total_micros() % 1000000 * 1000)};
        (void)::ppoll(&pfd, 1, &ts, nullptr);
    }
    stats.open_at_end = conns.size();
    return stats;
}

}  // namespace brindle::test

// Copies packets between two TUN descriptors until `stop` is set: the cost
// of the TUN path alone, with no TCP of ours, for the benchmarks to compare
// the stack against. Both descriptors must be non-blocking. Whatever one
// read gives is written as it is, so the same loop serves plain devices
// (one IP packet per read) and devices with offloads (a virtio-net header
// and up to 64 KB per read), as long as both ends are opened alike.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace corvanta::bench {

inline void forward_tun_packets(int a, int b, const std::atomic<bool>& stop) {
    // A 64 KB packet and its header.
    std::vector<std::uint8_t> buf(65536 + 64);
    while (!stop) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(p, 2, 5) <= 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (!(p[k].revents & POLLIN)) continue;
            const int from = k == 0 ? a : b;
            const int to = k == 0 ? b : a;
            // A bounded batch per side so a flood one way cannot starve the other.
            for (int i = 0; i < 512; ++i) {
                const ssize_t n = ::read(from, buf.data(), buf.size());
                if (n <= 0) break;
                (void)::write(to, buf.data(), std::size_t(n));
            }
        }
    }
}

}  // namespace corvanta::bench

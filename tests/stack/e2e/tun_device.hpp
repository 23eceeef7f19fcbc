// A Linux TUN device (bare IP packets, no packet-information prefix) for the
// namespace tests. The device exists while the descriptor is open.
//
// With `offload`, every read and write carries a virtio-net header before
// the packet, and the device takes and gives TCP segments of up to 64 KB
// with partial checksums (IFF_VNET_HDR with checksum and TSO offloads).
// With `multi_queue`, the descriptor is one queue of the device
// (IFF_MULTI_QUEUE): opening the same name again adds a queue, and the
// kernel spreads the flows it sends over the queues.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

namespace brindle::test {

class TunDevice {
public:
    // The virtio-net header in front of every packet with `offload`.
    static constexpr std::size_t kVnetHeaderLen = 10;

    explicit TunDevice(const std::string& name, bool offload = false, bool multi_queue = false) {
        fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("open /dev/net/tun: " + std::string(std::strerror(errno)));
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0) | (multi_queue ? IFF_MULTI_QUEUE : 0);
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (::ioctl(fd_, TUNSETIFF, &ifr) < 0) {
            const int e = errno;
            ::close(fd_);
            throw std::runtime_error("TUNSETIFF " + name + ": " + std::strerror(e));
        }
        if (offload && ::ioctl(fd_, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) {
            const int e = errno;
            ::close(fd_);
            throw std::runtime_error("TUNSETOFFLOAD " + name + ": " + std::strerror(e));
        }
    }
    ~TunDevice() {
        if (fd_ >= 0) ::close(fd_);
    }
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace brindle::test

// The Linux capture adapter: a TUN device without packet information, brought
// up with the configured MTU. A blocking receive waits on the device and on
// an eventfd, so that `stop` wakes the reader thread at once.
//
// Where the kernel grants them, the device has checksum and TCP segmentation
// offloads (IFF_VNET_HDR, TUNSETOFFLOAD): every read and write then carries a
// virtio-net header, and the local TCP hands over and takes segments of up
// to 64 KB, cut at the MSS by the kernel only where a packet leaves the host.
// A kernel or device that refuses them gets a plain device.
#include "platform/tun_adapter.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log_text.hpp"
#include "base/logger_of.hpp"
#include "platform/linux/unique_fd.hpp"
#include "platform/network_namespace.hpp"
#include "platform/virtio_net_header.hpp"

namespace corvanta::platform {
namespace {

using base::Error;
using base::Result;

constexpr auto lg = &base::log::logger_of<"corvanta_core::wintun_adapter">;

class LinuxTunAdapter final : public TunAdapter {
public:
    LinuxTunAdapter(std::string name, UniqueFd fd) : name_(std::move(name)), fd_(std::move(fd)) {}
    const std::string& name() const override { return name_; }
    std::uint32_t interface_index() const override { return ::if_nametoindex(name_.c_str()); }
    int fd() const { return fd_.get(); }

private:
    std::string name_;
    UniqueFd fd_;
};

class LinuxTunSession final : public TunSession {
public:
    LinuxTunSession(std::shared_ptr<LinuxTunAdapter> adapter, UniqueFd stop_fd, bool offloads)
        : adapter_(std::move(adapter)), stop_fd_(std::move(stop_fd)), offloads_(offloads) {}

    bool offloads() const override { return offloads_; }

    Result<std::optional<std::vector<std::uint8_t>>> receive() override {
        std::vector<base::IpPacket> got;
        std::vector<std::vector<std::uint8_t>> no_spare;
        auto n = receive_batch(got, 1, no_spare);
        if (!n) return std::move(n).error();
        if (*n == 0) return std::optional<std::vector<std::uint8_t>>();
        return std::optional<std::vector<std::uint8_t>>(std::move(got.front().bytes));
    }

    Result<std::size_t> receive_batch(std::vector<base::IpPacket>& out, std::size_t max,
                                      std::vector<std::vector<std::uint8_t>>& spare) override {
        // One reader at a time: the scratch buffer is the reader's.
        for (;;) {
            if (stopped_.load()) return std::size_t{0};
            pollfd fds[2] = {{adapter_->fd(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return Error::from_errno(errno).context("等待 TUN 数据包失败");
            }
            if (fds[1].revents != 0 || stopped_.load()) return std::size_t{0};
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Error("TUN 设备已关闭").context("读取 TUN 数据包失败");
            std::size_t n = 0;
            int error = 0;
            while (n < max && read_one(out, spare, error)) ++n;
            if (n > 0) return n;  // a read error after them comes again on the next call
            if (error != 0) return Error::from_errno(error).context("读取 TUN 数据包失败");
        }
    }

    bool receive_ready(std::vector<base::IpPacket>& out, std::vector<std::vector<std::uint8_t>>& spare) override {
        int error = 0;
        return read_one(out, spare, error);
    }

    base::VoidResult send(std::span<const std::uint8_t> packet) override { return write_packet(packet, {}); }

    base::VoidResult send_packet(const base::IpPacket& packet) override {
        return write_packet(packet.bytes, packet.offload);
    }

    void stop() override {
        stopped_.store(true);
        std::uint64_t one = 1;
        (void)!::write(stop_fd_.get(), &one, sizeof one);
    }

private:
    // Reads one packet that is there already (the device is non-blocking)
    // and appends it to `out`; false when none is, after `stop`, or on an
    // error, whose errno is left in `error`.
    //
    // The packet lands straight in the next spare buffer, as far as its
    // present size reaches (growing a vector would zero-fill what the read
    // overwrites anyway); only the part of a longer packet that does not fit
    // goes through the scratch buffer and is copied after it. The buffer
    // stays in `spare` until a packet is there for it.
    bool read_one(std::vector<base::IpPacket>& out, std::vector<std::vector<std::uint8_t>>& spare, int& error) {
        const std::size_t header = offloads_ ? vnet::kHeaderLen : 0;
        std::vector<std::uint8_t> fresh;
        std::vector<std::uint8_t>& buffer = spare.empty() ? fresh : spare.back();
        vnet::Header head{};
        while (!stopped_.load()) {
            iovec parts[3];
            int count = 0;
            if (header > 0) parts[count++] = iovec{head.data(), header};
            if (!buffer.empty()) parts[count++] = iovec{buffer.data(), buffer.size()};
            parts[count++] = iovec{scratch_.data(), scratch_.size()};
            const ssize_t got = ::readv(adapter_->fd(), parts, count);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) error = errno;
                return false;
            }
            // Nothing read: the poll before the next read tells a closed
            // device from a quiet one, which a retry here would spin on.
            if (got == 0) return false;
            base::PacketOffload offload;
            if (header > 0) {
                if (std::size_t(got) < header) continue;
                auto read = vnet::read_header(head);
                if (!read) continue;  // nothing the stack could take
                offload = *read;
            }
            const std::size_t length = std::size_t(got) - header;
            const std::size_t in_place = std::min(length, buffer.size());
            buffer.resize(in_place);
            buffer.insert(buffer.end(), scratch_.begin(), scratch_.begin() + std::ptrdiff_t(length - in_place));
            out.push_back(base::IpPacket{std::move(buffer), offload});
            if (&buffer != &fresh) spare.pop_back();
            return true;
        }
        return false;
    }

    base::VoidResult write_packet(std::span<const std::uint8_t> packet, const base::PacketOffload& offload) {
        if (packet.size() > 65535) return Error(fmt::format("数据包过大: {} 字节", packet.size()));
        vnet::Header header{};
        iovec parts[2];
        int count = 0;
        if (offloads_) {
            header = vnet::write_header(packet, offload);
            parts[count++] = iovec{header.data(), header.size()};
        }
        parts[count++] = iovec{const_cast<std::uint8_t*>(packet.data()), packet.size()};
        for (;;) {
            const ssize_t n = ::writev(adapter_->fd(), parts, count);
            if (n >= 0) return base::ok();
            if (errno != EINTR) return Error::from_errno(errno).context("写入 TUN 数据包失败");
        }
    }

    std::shared_ptr<LinuxTunAdapter> adapter_;
    UniqueFd stop_fd_;
    const bool offloads_;
    std::atomic<bool> stopped_{false};
    // What of the largest packet (64 KB with offloads) a spare buffer cannot
    // take.
    std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(65536 + 64);
};

// Creates the device of that name on `fd`, with offloads when `offload`;
// false (errno set) when the kernel refuses.
bool attach_device(int fd, const std::string& name, bool offload) {
    ifreq ifr{};
    ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return false;
    if (!offload) return true;
    const int size = int(vnet::kHeaderLen);
    return ::ioctl(fd, TUNSETVNETHDRSZ, &size) == 0 &&
           ::ioctl(fd, TUNSETOFFLOAD, (unsigned long)(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) == 0;
}

UniqueFd open_tun_fd() { return UniqueFd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC)); }

Result<void> bring_up(const std::string& name, std::uint16_t mtu) {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return Error::from_errno(errno);
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    ifr.ifr_mtu = mtu;
    if (::ioctl(sock.get(), SIOCSIFMTU, &ifr) != 0)
        return Error::from_errno(errno).context(fmt::format("设置 MTU {} 失败", mtu));
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) return Error::from_errno(errno).context("读取网卡状态失败");
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0) return Error::from_errno(errno).context("启用网卡失败");
    return base::ok();
}

}  // namespace

Result<OpenedTunAdapter> open_tun_adapter(const TunAdapterRequest& request) {
    lg().info("正在创建/获取 TUN 虚拟网卡: [{}]", base::loggable(request.name));
    const std::string failed = "创建 TUN 网卡失败";
    if (!host_capture_allowed()) {
        return Error("本机网络命名空间中的流量捕获需设置 CORVANTA_ALLOW_HOST_CAPTURE=1").context(failed);
    }
    if (request.name.empty() || request.name.size() >= IFNAMSIZ) {
        return Error(fmt::format("网卡名称 [{}] 须为 1 到 {} 个字节", base::loggable(request.name), IFNAMSIZ - 1))
            .context(failed);
    }
    UniqueFd fd = open_tun_fd();
    if (!fd) return Error::from_errno(errno).context("打开 /dev/net/tun 失败").context(failed);
    bool offloads = request.offload;
    if (offloads && !attach_device(fd.get(), request.name, true)) {
        // The device goes with its descriptor; a plain one takes its place.
        lg().info("TUN 网卡未能启用校验和与分段卸载 ({})，按单个数据包收发", std::strerror(errno));
        offloads = false;
        fd = open_tun_fd();
        if (!fd) return Error::from_errno(errno).context("打开 /dev/net/tun 失败").context(failed);
    }
    if (!offloads && !attach_device(fd.get(), request.name, false)) return Error::from_errno(errno).context(failed);
    auto adapter = std::make_shared<LinuxTunAdapter>(request.name, std::move(fd));
    if (auto up = bring_up(request.name, request.mtu); !up) return std::move(up).error().context(failed);

    UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd) return Error::from_errno(errno).context("启动 TUN 会话失败");
    auto session = std::make_shared<LinuxTunSession>(adapter, std::move(stop_fd), offloads);
    return OpenedTunAdapter{std::move(adapter), std::move(session)};
}

bool tun_adapter_held(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    struct stat st {};
    return ::stat(("/sys/class/net/" + name + "/tun_flags").c_str(), &st) == 0;
}

}  // namespace corvanta::platform

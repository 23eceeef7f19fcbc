#include "sniffer/udp_binding.hpp"

namespace corvanta::sniffer {
namespace {

// The IPv4 address an end stands for: itself, an IPv4-mapped IPv6 address's,
// or 0.0.0.0 for IPv6's unspecified address; nothing for any other IPv6
// address, which no IPv4 datagram reaches.
std::optional<base::Ipv4Addr> as_ipv4(const base::IpAddr& ip) {
    if (ip.is_v4()) return ip.v4();
    if (ip.v6().is_unspecified()) return base::Ipv4Addr();
    return ip.v6().to_ipv4_mapped();
}

// How well a socket fits the datagram (higher is closer), or nothing when it
// cannot have sent it.
std::optional<int> fit(const UdpBinding& b, const SocketEnds& d) {
    if (b.local.port != d.local.port) return std::nullopt;
    const auto local = as_ipv4(b.local.ip);
    const auto remote = as_ipv4(b.remote.ip);
    if (!local || !remote) return std::nullopt;
    int score = b.local.ip.is_v4() ? 1 : 0;
    if (!local->is_unspecified()) {
        if (base::IpAddr(*local) != d.local.ip) return std::nullopt;
        score += 2;
    }
    if (b.remote.port != 0 || !remote->is_unspecified()) {
        if (base::SocketAddr(*remote, b.remote.port) != d.remote) return std::nullopt;
        score += 4;
    }
    return score;
}

}  // namespace

std::optional<std::uint32_t> datagram_sender(std::span<const UdpBinding> table, const SocketEnds& datagram) {
    if (!datagram.local.ip.is_v4() || !datagram.remote.ip.is_v4()) return std::nullopt;
    std::optional<std::uint32_t> owner;
    int best = -1;
    for (const UdpBinding& b : table) {
        const auto score = fit(b, datagram);
        if (score && *score > best) {
            best = *score;
            owner = b.owner;
        }
    }
    return owner;
}

}  // namespace corvanta::sniffer

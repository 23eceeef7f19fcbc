#include "platform/host_addresses.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace corvanta::platform {

std::vector<base::IpAddr> host_addresses() {
    std::vector<base::IpAddr> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            std::array<std::uint8_t, 4> o{};
            std::memcpy(o.data(), &a->sin_addr, 4);
            out.emplace_back(base::Ipv4Addr(o));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            std::array<std::uint8_t, 16> o{};
            std::memcpy(o.data(), &a->sin6_addr, 16);
            out.emplace_back(base::Ipv6Addr(o));
        }
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace corvanta::platform

/*
 * Lists the unicast IPv4 and IPv6 addresses of the machine's network adapters. One system call
 * fills a byte buffer with linked records, and two nested loops walk the adapters and then each
 * adapter's addresses. If the query fails, the caller gets an empty list, the same as when no
 * address exists.
 */
#include "platform/host_addresses.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <array>
#include <cstring>

namespace corvanta::platform {

std::vector<base::IpAddr> host_addresses() {
    std::vector<base::IpAddr> out;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The table may grow between the size query and the fill: a few tries.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        // A too small buffer makes the call write the needed byte count into size, so the next
        // turn resizes to that.
        buffer.resize(size);
        rc = ::GetAdaptersAddresses(AF_UNSPEC,
                                    GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (rc != NO_ERROR) return out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (sa == nullptr) continue;
            if (sa->sa_family == AF_INET) {
                std::array<std::uint8_t, 4> o{};
                std::memcpy(o.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
                out.emplace_back(base::Ipv4Addr(o));
            } else if (sa->sa_family == AF_INET6) {
                std::array<std::uint8_t, 16> o{};
                std::memcpy(o.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
                out.emplace_back(base::Ipv6Addr(o));
            }
        }
    }
    return out;
}

}  // namespace corvanta::platform

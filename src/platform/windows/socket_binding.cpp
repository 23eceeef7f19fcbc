/*
 * Ties a socket's outgoing unicast traffic to one network interface, given by its index. The
 * option exists separately for each address family, so the family passed in must match the socket.
 */
#include "platform/socket_binding.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#ifndef IP_UNICAST_IF
// Used only when the SDK headers do not define the option.
#define IP_UNICAST_IF 31
#endif
#ifndef IPV6_UNICAST_IF
#define IPV6_UNICAST_IF 31
#endif

#include <fmt/format.h>

namespace corvanta::platform {

base::Result<void> bind_socket_to_interface(NativeSocket socket, SocketFamily family,
                                            std::uint32_t if_index) {
    int rc;
    if (family == SocketFamily::Ipv4) {
        // IPv4 wants the index in network byte order, IPv6 in host order.
        DWORD value = htonl(static_cast<u_long>(if_index));
        rc = ::setsockopt(static_cast<SOCKET>(socket), IPPROTO_IP, IP_UNICAST_IF,
                          reinterpret_cast<const char*>(&value), sizeof(value));
    } else {
        DWORD value = static_cast<DWORD>(if_index);
        rc = ::setsockopt(static_cast<SOCKET>(socket), IPPROTO_IPV6, IPV6_UNICAST_IF,
                          reinterpret_cast<const char*>(&value), sizeof(value));
    }
    if (rc != 0) {
        int err = ::WSAGetLastError();
        return base::Error(fmt::format("setsockopt UNICAST_IF failed (os error {})", err));
    }
    return {};
}

}  // namespace corvanta::platform

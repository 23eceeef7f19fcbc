/*
 * Turns on TCP keepalive for one socket and sets its timing, leaving the system-wide defaults
 * alone.
 */
#include "platform/socket_keepalive.hpp"

#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <fmt/format.h>

namespace corvanta::platform {

// idle is the quiet time before the first probe, interval the gap between probes that get no
// answer. If the second call fails, keepalive stays on with the timing it had.
base::Result<void> set_tcp_keepalive(NativeSocket socket, std::chrono::seconds idle, std::chrono::seconds interval) {
    const auto s = static_cast<SOCKET>(socket);
    BOOL on = TRUE;
    if (::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof(on)) != 0) {
        return base::Error(fmt::format("setsockopt SO_KEEPALIVE failed (os error {})", ::WSAGetLastError()));
    }
    tcp_keepalive values{};
    values.onoff = 1;
    // Windows takes milliseconds, so 30 s becomes 30000.
    values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
    values.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(interval).count());
    DWORD returned = 0;
    if (::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0, &returned, nullptr, nullptr) != 0) {
        return base::Error(fmt::format("WSAIoctl SIO_KEEPALIVE_VALS failed (os error {})", ::WSAGetLastError()));
    }
    return {};
}

}  // namespace corvanta::platform

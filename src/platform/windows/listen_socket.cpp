/*
 * Prepares sockets so that child processes do not inherit them and, for listeners, so that no
 * other socket can share the port.
 */
#include "platform/listen_socket.hpp"

#include <winsock2.h>
#include <windows.h>

#include <fmt/format.h>

namespace corvanta::platform {

base::Result<void> keep_from_children(NativeSocket socket) {
    if (!::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0)) {
        return base::Error(fmt::format("SetHandleInformation failed (os error {})", ::GetLastError()));
    }
    return {};
}

// Call this before bind, because SO_EXCLUSIVEADDRUSE has no effect on a socket that is already
// bound. The first step that fails ends the work and its system code is returned.
std::error_code prepare_listen_socket(NativeSocket socket) {
    if (!::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0))
        return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    BOOL on = TRUE;
    if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof(on)) != 0) {
        return std::error_code(::WSAGetLastError(), std::system_category());
    }
    return {};
}

}  // namespace corvanta::platform

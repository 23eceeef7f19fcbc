/*
 * Opens and closes TCP sockets for either address family.
 */
#include "platform/stream_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace corvanta::platform {

base::Result<NativeSocket> open_stream_socket(SocketFamily family) {
    const int af = family == SocketFamily::Ipv4 ? AF_INET : AF_INET6;
    // The socket is made non-inheritable in the same call, so no child started at that moment can
    // pick it up. Overlapped mode allows asynchronous I/O on it.
    const SOCKET s = ::WSASocketW(af, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return base::Error::from_system_error(::WSAGetLastError());
    return static_cast<NativeSocket>(s);
}

void close_stream_socket(NativeSocket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

}  // namespace corvanta::platform

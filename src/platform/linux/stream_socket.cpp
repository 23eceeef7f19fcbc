/*
 * Opens and closes TCP sockets. Both flags are set at creation, so no other thread can fork and
 * exec before close-on-exec applies.
 */
#include "platform/stream_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace corvanta::platform {

base::Result<NativeSocket> open_stream_socket(SocketFamily family) {
    // Every family other than Ipv4 gets an IPv6 socket.
    const int domain = family == SocketFamily::Ipv4 ? AF_INET : AF_INET6;
    const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return base::Error::from_system_error(errno);
    return static_cast<NativeSocket>(fd);
}

void close_stream_socket(NativeSocket socket) { ::close(static_cast<int>(socket)); }

}  // namespace corvanta::platform

/*
 * Turns on TCP keepalive, then sets the idle time before the first probe and the gap between
 * probes; a later failure does not undo options already set.
 */
#include "platform/socket_keepalive.hpp"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace corvanta::platform {
namespace {

base::Result<void> set_int_option(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) return base::Error::from_errno(errno);
    return {};
}

}  // namespace

base::Result<void> set_tcp_keepalive(NativeSocket socket, std::chrono::seconds idle, std::chrono::seconds interval) {
    const int fd = static_cast<int>(socket);
    CV_TRY(set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1));
    // Linux accepts 1 to 32767 seconds here and for the interval; 0 fails with EINVAL.
    CV_TRY(set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count())));
    return set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count()));
}

}  // namespace corvanta::platform

#include "platform/listen_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace corvanta::platform {

base::Result<void> keep_from_children(NativeSocket socket) {
    const int fd = static_cast<int>(socket);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return base::Error::from_errno(errno);
    return {};
}

std::error_code prepare_listen_socket(NativeSocket socket) {
    const int fd = static_cast<int>(socket);
    const int flags = ::fcntl(fd, F_GETFD);
    int on = 1;
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        return std::error_code(errno, std::system_category());
    }
    return {};
}

}  // namespace corvanta::platform

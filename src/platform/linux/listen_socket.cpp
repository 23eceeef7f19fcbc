#include "platform/listen_socket.hpp"

#include <cerrno>

#include <sys/socket.h>

namespace corvanta::platform {

base::Result<void> allow_rebind_after_restart(NativeSocket socket) {
    int on = 1;
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        return base::Error::from_errno(errno);
    }
    return {};
}

}  // namespace corvanta::platform

#include "platform/socket_binding.hpp"

#include <cerrno>

#include <sys/socket.h>

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62  // Linux 5.0; older C libraries lack the name
#endif

namespace corvanta::platform {

base::Result<void> bind_socket_to_interface(NativeSocket socket, SocketFamily /*family*/,
                                            std::uint32_t if_index) {
    // Unlike SO_BINDTODEVICE this takes the index directly, so no name lookup
    // can race with the interface being renamed.
    int index = static_cast<int>(if_index);
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof(index)) != 0) {
        return base::Error::from_errno(errno);
    }
    return {};
}

}  // namespace corvanta::platform

#include "platform/listen_socket.hpp"

namespace corvanta::platform {

base::Result<void> allow_rebind_after_restart(NativeSocket) { return {}; }

}  // namespace corvanta::platform

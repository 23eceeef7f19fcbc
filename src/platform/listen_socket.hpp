// Options of a listening socket that differ between the systems.
#pragma once

#include "base/result.hpp"
#include "platform/socket_binding.hpp"

namespace corvanta::platform {

// Call before bind: a server that is restarted takes its port back while
// connections of its previous run still wait out TIME_WAIT. Linux:
// SO_REUSEADDR, which never lets two listeners share a port. Windows: nothing,
// since SO_REUSEADDR there would let a second program bind a port that is in
// use, and the first program's listener would silently lose connections.
base::Result<void> allow_rebind_after_restart(NativeSocket socket);

}  // namespace corvanta::platform

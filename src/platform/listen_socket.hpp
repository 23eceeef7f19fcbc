// Options of the sockets we make that differ between the systems: which
// listeners may share a port, and which sockets the programs we start (and
// those started by libraries of ours, such as the web view's helpers)
// inherit.
#pragma once

#include <system_error>

#include "base/result.hpp"
#include "platform/socket_binding.hpp"

namespace corvanta::platform {

// Call on a listening socket before bind. Linux: SO_REUSEADDR, so that a
// restarted server takes its port back while connections of its previous
// run wait out TIME_WAIT (it never lets two listeners share a port there).
// Windows: SO_EXCLUSIVEADDRUSE, since without it a second program could bind
// a port in use (with SO_REUSEADDR) and take over its connections. Either
// way the socket is kept from children (keep_from_children). The system's
// error code on failure.
std::error_code prepare_listen_socket(NativeSocket socket);

// No program started later inherits the socket: close-on-exec on Linux, not
// inheritable on Windows. Call right after the socket is made (opened or
// accepted).
base::Result<void> keep_from_children(NativeSocket socket);

}  // namespace corvanta::platform

// Outgoing TCP sockets made ready in one call: kept from children and
// non-blocking from the start, where the system can do that at creation,
// rather than by a call for each afterwards on every connection.
#pragma once

#include "base/result.hpp"
#include "platform/socket_binding.hpp"

namespace corvanta::platform {

// A new TCP socket of `family`, not inherited by programs started later
// (as keep_from_children), and non-blocking. Linux: socket() with
// SOCK_CLOEXEC | SOCK_NONBLOCK. Windows: WSASocketW with
// WSA_FLAG_NO_HANDLE_INHERIT (overlapped; the event loop sets its own mode).
base::Result<NativeSocket> open_stream_socket(SocketFamily family);

// Closes a socket that no other owner has taken over.
void close_stream_socket(NativeSocket socket);

}  // namespace corvanta::platform

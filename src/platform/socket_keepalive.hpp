// TCP keep-alive with our own timing: a peer that vanishes without closing
// (a crashed or unplugged computer) is found within seconds rather than the
// system's default of hours, so its task and socket do not linger.
#pragma once

#include <chrono>

#include "base/result.hpp"
#include "platform/socket_binding.hpp"

namespace corvanta::platform {

// Turns keep-alive on for a connected TCP socket: the first probe after
// `idle` without traffic, then one every `interval`. Linux: SO_KEEPALIVE,
// TCP_KEEPIDLE and TCP_KEEPINTVL. Windows: SO_KEEPALIVE, then the
// SIO_KEEPALIVE_VALS control with both times in milliseconds.
base::Result<void> set_tcp_keepalive(NativeSocket socket, std::chrono::seconds idle, std::chrono::seconds interval);

}  // namespace corvanta::platform

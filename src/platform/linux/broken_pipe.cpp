/*
 * Makes a write to a closed pipe or socket fail with EPIPE instead of ending the process.
 */
#include "platform/broken_pipe.hpp"

#include <csignal>

namespace corvanta::platform {

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace corvanta::platform

// A peer that goes away while we write must cost a write error, not the
// process: on POSIX hosts a write to a closed socket raises SIGPIPE, whose
// default action ends the process.
#pragma once

namespace corvanta::platform {

// Ignores SIGPIPE for the whole process (nothing to do on Windows).
// Idempotent; call before serving connections.
void ignore_broken_pipe_signal();

}  // namespace corvanta::platform

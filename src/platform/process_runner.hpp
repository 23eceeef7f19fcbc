// The command runner that really starts programs (netsh, route, ip, ...).
//
// Programs are started without a shell and without a console window, with
// standard input from the null device; their standard output and standard
// error are collected completely and the caller waits for them to end. No
// descriptor or handle of ours is inherited by the child.
#pragma once

#include <memory>

#include "base/command_runner.hpp"

namespace corvanta::platform {

// A new runner for this host (posix_spawn on Linux, CreateProcess on Windows).
std::unique_ptr<base::CommandRunner> make_process_runner();

// The process-wide runner used where no runner is passed in (the stateless
// route clean-up and the engine). Thread-safe; lives until the process ends.
base::CommandRunner& system_command_runner();

}  // namespace corvanta::platform

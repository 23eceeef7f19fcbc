// The command runner that really starts programs (netsh, route, ip, ...).
//
// Programs are started without a shell and without a console window, with
// standard input from the null device; their standard output and standard
// error are collected completely and the caller waits for them to end. No
// descriptor or handle of ours is inherited by the child.
//
// A run has a time limit: a tool that hangs would otherwise hold its caller
// (a thread of the blocking pool) for ever. When the limit passes, the child
// and everything it started (Linux: its process group; Windows: its job) is
// killed and the run is an error.
#pragma once

#include <chrono>
#include <memory>

#include "base/command_runner.hpp"

namespace corvanta::platform {

inline constexpr std::chrono::milliseconds kToolTimeLimit = std::chrono::seconds(15);

// A new runner for this host (posix_spawn on Linux, CreateProcess on Windows).
std::unique_ptr<base::CommandRunner> make_process_runner(std::chrono::milliseconds time_limit = kToolTimeLimit);

// The process-wide runner used where no runner is passed in (the stateless
// route clean-up and the engine). Thread-safe; lives until the process ends.
base::CommandRunner& system_command_runner();

}  // namespace corvanta::platform

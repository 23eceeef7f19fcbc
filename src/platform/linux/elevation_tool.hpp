// Running the tool that starts the desktop program's elevated copy (pkexec).
// It needs no window system, so it lives apart from the desktop back end and
// its outcomes are tested with stand-in tools.
#pragma once

#include <functional>

#include "base/command_runner.hpp"
#include "platform/desktop/desktop_process.hpp"

namespace corvanta::platform::desktop {

// Starts `command` (its program searched in PATH) and waits until the tool
// ends or `copy_started` answers true (asked every 100 ms). The outcome:
//   started       the copy runs, or the tool ended without failing;
//   failed        the tool could not be started, ended by a signal, or with
//                 126 or 127 (pkexec: authentication refused or dismissed,
//                 the program not run);
//   tool_missing  no executable of that name in any PATH folder we may
//                 search (folders we may not search do not count): nothing
//                 was asked of the user.
RelaunchOutcome run_elevation_tool(const base::Command& command, const std::function<bool()>& copy_started);

}  // namespace corvanta::platform::desktop

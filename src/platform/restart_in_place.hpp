// Starting the running program afresh without leaving its process, so that
// whoever started it still controls it: the console's Ctrl+C reaches it, a
// `kill <pid>` or a service manager's stop still names it.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvanta::platform {

// Whether restart_in_place can be tried here: Linux, with the program's
// file known. Windows: never (a process cannot replace its own image there).
bool restart_in_place_supported();

// Linux: execve of the program's own file (its path, so the process keeps
// its name; /proc/self/exe when that path no longer names it), with the
// program name it was started with followed by `arguments`, and the same
// environment. The process id, its group and session, the controlling
// terminal, the standard streams and the working folder stay. Every other
// descriptor goes (all are close-on-exec; any that is not is made so first)
// and the signal mask is emptied, so that the new start is as clean as the
// first. Returns only when it failed, with why. Windows: fails at once,
// changing nothing.
base::Error restart_in_place(const std::vector<std::string>& arguments);

}  // namespace corvanta::platform

// Whether the console programs write to a terminal: colour escape codes
// belong on a screen, not in a file or a pipe.
#pragma once

namespace corvanta::platform {

// True when standard output is a terminal (a Windows console).
bool stdout_is_terminal();

}  // namespace corvanta::platform

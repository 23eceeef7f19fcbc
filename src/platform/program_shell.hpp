// What a program needs from the system around it that differs between
// Windows and Linux: which signals ask a console program to stop, how a
// program's file is named, and opening an address in the user's browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::platform {

// The signals that ask a console program to stop: SIGINT (Ctrl+C) on every
// system; on Linux also SIGTERM, what service managers and `kill` send.
std::vector<int> stop_signals();

// The file name of the program called `name`: "<name>.exe" on Windows, the
// name itself on Linux.
std::string program_file_name(std::string_view name);

// Opens `url` in the user's default browser without waiting for it
// ("cmd /c start" on Windows, "xdg-open" on Linux); a failure is ignored.
void open_in_browser(const std::string& url);

}  // namespace corvanta::platform

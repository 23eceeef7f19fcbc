// Finding the executable of an application the user names ("msedge.exe",
// "chrome", a full path).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher/launcher_host.hpp"

namespace corvanta::launcher {

// The executable's path, or nothing. The first rule that yields a path wins:
//   1. the text itself names something that exists;
//   2. a name containing "edge" (any case) tries the browser's usual install
//      places, else one containing "chrome" (on Linux also "chromium");
//   3. Windows: the first line of `where <app>`; Linux: the PATH folders.
// On Windows a network path (\\host\share\..., also with forward slashes) is
// never looked at: even asking whether it exists makes Windows contact that
// host and offer it the user's credentials.
std::optional<std::string> resolve_app_path(std::string_view app, LauncherHost& host);

// True for a text that Windows reads as a path on another computer.
bool is_network_path(std::string_view path);

}  // namespace corvanta::launcher

// The separate browser profile every launched application gets, so that the
// proxy option applies to a fresh browser process instead of being handed
// to an already running one.
#pragma once

#include <string>

#include "launcher/launcher_host.hpp"

namespace corvanta::launcher {

// Windows: %LOCALAPPDATA%\Corvanta\EdgeProfile ("." when LOCALAPPDATA is
// unset). Linux: $XDG_DATA_HOME/Corvanta/EdgeProfile, else
// $HOME/.local/share/Corvanta/EdgeProfile, else ./Corvanta/EdgeProfile.
std::string browser_profile_folder(LauncherHost& host);

}  // namespace corvanta::launcher

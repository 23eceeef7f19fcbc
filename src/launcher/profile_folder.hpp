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

// Linux, for a launch on behalf of another user: the same folder under that
// user's home (HOME/.local/share/Corvanta/EdgeProfile); our own environment
// says nothing about theirs.
std::string browser_profile_folder_in(const std::string& home);

}  // namespace corvanta::launcher

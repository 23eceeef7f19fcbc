// Telling running applications that the system proxy setting has changed.
#pragma once

namespace corvanta::platform {

// Windows: InternetSetOptionW with INTERNET_OPTION_SETTINGS_CHANGED, then
// INTERNET_OPTION_REFRESH, results ignored, so that WinINet applications
// read the new registry values. Linux: nothing (the GNOME settings store
// tells its listeners itself).
void announce_proxy_settings_changed();

}  // namespace corvanta::platform

/*
 * Tells WinINet that the proxy settings changed and then has it reread them; failures of either
 * call are ignored.
 */
#include "platform/internet_settings.hpp"

#include <windows.h>
#include <wininet.h>

namespace corvanta::platform {

void announce_proxy_settings_changed() {
    (void)::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    (void)::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

}  // namespace corvanta::platform

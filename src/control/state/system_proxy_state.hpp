// Whether the operating system's proxy setting is switched on, as the status
// route reports it: the store's own query (platform/proxy_setting_store.hpp),
// on Windows the ProxyEnable value of the user's Internet settings, on Linux
// the GNOME proxy mode.
#pragma once

#include "base/command_runner.hpp"
#include "platform/proxy_setting_store.hpp"

namespace corvanta::control {

// Runs the store's query; off when the tool cannot be started (exit status
// and error output are not examined). Blocks for the child process.
bool system_proxy_enabled(base::CommandRunner& runner,
                          const platform::ProxySettingStore& store = platform::host_proxy_setting_store());

}  // namespace corvanta::control

// Whether the operating system's proxy setting is switched on, as the status
// route reports it. On Windows the ProxyEnable value of the user's Internet
// settings ("reg query"); on Linux the GNOME proxy mode ("gsettings").
#pragma once

#include <string_view>

#include "base/command_runner.hpp"

namespace corvanta::control {

// reg query "HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings" /v ProxyEnable
base::Command windows_proxy_enable_query();
// On exactly when the tool's output holds "0x1" anywhere.
bool windows_proxy_enabled(std::string_view reg_output);

// gsettings get org.gnome.system.proxy mode
base::Command gnome_proxy_mode_query();
// On when the mode is 'manual' (a fixed proxy, as Windows' ProxyEnable).
bool gnome_proxy_enabled(std::string_view gsettings_output);

// Where the setting lives.
enum class ProxySettingStore {
    windows_registry,  // reg query ... ProxyEnable
    gnome_settings,    // gsettings get org.gnome.system.proxy mode
};

// The store of the system the program runs on.
ProxySettingStore host_proxy_setting_store();

// Runs the store's query; off when the tool cannot be started (exit status
// and error output are not examined). Blocks for the child process.
bool system_proxy_enabled(base::CommandRunner& runner, ProxySettingStore store = host_proxy_setting_store());

}  // namespace corvanta::control

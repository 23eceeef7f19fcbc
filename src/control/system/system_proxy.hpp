// Switching the user's system proxy setting on or off: on Windows the
// WinINet values ProxyEnable and ProxyServer through "reg", on Linux the
// GNOME proxy settings through "gsettings". Tools are run through a command
// runner, so both systems' command lines are checked on every host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_runner.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "control/state/system_proxy_state.hpp"

namespace corvanta::control {

// The user's own proxy client: the proxy of a request that names none.
inline constexpr std::string_view kDefaultUserProxy = "127.0.0.1:10808";

// The body of POST /api/system_proxy.
struct SystemProxyReq {
    bool enabled = false;
    std::optional<std::string> proxy;  // absent or null: kDefaultUserProxy
};

constexpr auto json_record(base::json::Tag<SystemProxyReq>) {
    namespace j = base::json;
    return j::record<SystemProxyReq>("struct SystemProxyReq", j::field<&SystemProxyReq::enabled>("enabled"),
                                     j::field<&SystemProxyReq::proxy>("proxy"));
}

// What ProxyServer receives (and the log shows): the proxy text unchanged
// when it starts with "socks5://" or "http://" (case-sensitive), else
// "socks=socks5://" and the text.
std::string proxy_server_text(std::string_view proxy);

// A text as a GVariant string literal, the form gsettings reads a value in:
// in single quotes, with \ and ' escaped and control characters as \uXXXX.
std::string gvariant_string(std::string_view text);

// The tool runs of set_system_proxy: `toggle` always, then `server` (one or
// more runs) only when switching on.
struct SystemProxyCommands {
    base::Command toggle;
    std::vector<base::Command> server;
};
// Windows: reg add ... ProxyEnable REG_DWORD 1|0, then reg add ... ProxyServer.
// Linux: the mode 'manual'|'none', then host and port of the socks proxy, or
// of the http and https proxies for an "http://" text.
SystemProxyCommands system_proxy_commands(bool enabled, std::string_view proxy, ProxySettingStore store);

// Runs the toggle, then (switching on) the server runs, then tells running
// applications (Windows). Exit codes are not looked at; a tool that cannot
// be started is the error, and what follows it is not run. Logs the switch
// (target corvanta_core::system_proxy). Blocks for the tools.
base::Result<void> set_system_proxy(bool enabled, std::string_view proxy, base::CommandRunner& runner,
                                    ProxySettingStore store = host_proxy_setting_store());

}  // namespace corvanta::control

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

// The run that prints what the setting a write command sets holds now:
// "gsettings get <schema> <key>", or "reg query <key> /v <name>".
base::Command setting_query(const base::Command& write);

// The run that puts back what `query` (the setting_query of `write`, run
// before `write`) printed: gsettings set with the printed value; reg add
// with the printed type and data, or reg delete when the query found no
// such value. Nothing when the query could not tell.
std::optional<base::Command> setting_restore(const base::Command& write,
                                             const base::Result<base::CommandOutput>& query);

// Runs the toggle, then (switching on) the server runs, then tells running
// applications (Windows). A tool that cannot be started, or that ends with
// another exit code than 0, is the error, and what follows it is not run.
// Switching on is all or nothing: before each run the setting's old value
// is read, and when a later run fails, the ones already made are undone in
// reverse order. Logs the switch (target corvanta_core::system_proxy).
// Blocks for the tools.
base::Result<void> set_system_proxy(bool enabled, std::string_view proxy, base::CommandRunner& runner,
                                    ProxySettingStore store = host_proxy_setting_store());

}  // namespace corvanta::control

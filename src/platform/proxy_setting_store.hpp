// Where the user's system proxy setting is kept, and the tool runs that read
// and change it: on Windows the WinINet values ProxyEnable and ProxyServer
// through "reg", on Linux the GNOME proxy settings through "gsettings". Both
// stores are portable code, so that every command line can be checked on any
// host through a recording runner; this host's store is chosen by its back
// end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_runner.hpp"
#include "base/result.hpp"

namespace corvanta::platform {

// The runs that switch the setting: `toggle` always, then `server` (one or
// more runs) only when switching on.
struct ProxySettingWrites {
    base::Command toggle;
    std::vector<base::Command> server;
};

class ProxySettingStore {
public:
    virtual ~ProxySettingStore() = default;

    // The run that prints whether the proxy is switched on, and what its
    // output says.
    virtual base::Command enabled_query() const = 0;
    virtual bool enabled_in(std::string_view output) const = 0;
    // The runs that switch the proxy on (to `proxy`) or off.
    virtual ProxySettingWrites writes(bool enabled, std::string_view proxy) const = 0;
    // The run that prints what the setting that `write` sets holds now.
    virtual base::Command value_query(const base::Command& write) const = 0;
    // The run that puts back what `query` (the value_query of `write`, run
    // before `write`) printed; nothing when the query could not tell.
    virtual std::optional<base::Command> value_restore(const base::Command& write,
                                                       const base::Result<base::CommandOutput>& query) const = 0;
};

// HKCU\...\Internet Settings through "reg".
//   enabled:  reg query <key> /v ProxyEnable; on exactly when the output holds
//             "0x1" anywhere
//   writes:   reg add ... ProxyEnable REG_DWORD 1|0, then reg add ... ProxyServer
//   restore:  reg add with the queried type and data, or reg delete when the
//             query found no such value (exit code 1)
class RegistryProxySetting final : public ProxySettingStore {
public:
    base::Command enabled_query() const override;
    bool enabled_in(std::string_view output) const override;
    ProxySettingWrites writes(bool enabled, std::string_view proxy) const override;
    base::Command value_query(const base::Command& write) const override;
    std::optional<base::Command> value_restore(const base::Command& write,
                                               const base::Result<base::CommandOutput>& query) const override;
};

// org.gnome.system.proxy through "gsettings".
//   enabled:  gsettings get org.gnome.system.proxy mode; on when the mode is
//             'manual' (a fixed proxy, as Windows' ProxyEnable)
//   writes:   the mode 'manual'|'none', then host and port of the socks proxy,
//             or of the http and https proxies for an "http://" text
//   restore:  gsettings set with the printed value
class GnomeProxySetting final : public ProxySettingStore {
public:
    base::Command enabled_query() const override;
    bool enabled_in(std::string_view output) const override;
    ProxySettingWrites writes(bool enabled, std::string_view proxy) const override;
    base::Command value_query(const base::Command& write) const override;
    std::optional<base::Command> value_restore(const base::Command& write,
                                               const base::Result<base::CommandOutput>& query) const override;
};

// The store of this host (the registry on Windows, GNOME elsewhere).
const ProxySettingStore& host_proxy_setting_store();

// What ProxyServer receives (and the log shows): the proxy text unchanged
// when it starts with "socks5://" or "http://" (case-sensitive), else
// "socks=socks5://" and the text.
std::string proxy_server_text(std::string_view proxy);

// A text as a GVariant string literal, the form gsettings reads a value in:
// in single quotes, with \ and ' escaped and control characters as \uXXXX.
std::string gvariant_string(std::string_view text);

}  // namespace corvanta::platform

#include "control/state/system_proxy_state.hpp"

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/host_system.hpp"

namespace corvanta::control {

base::Command windows_proxy_enable_query() {
    return {"reg", {"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "/v",
                    "ProxyEnable"}};
}

bool windows_proxy_enabled(std::string_view reg_output) {
    return base::utf8_lossy(reg_output).find("0x1") != std::string::npos;
}

base::Command gnome_proxy_mode_query() { return {"gsettings", {"get", "org.gnome.system.proxy", "mode"}}; }

bool gnome_proxy_enabled(std::string_view gsettings_output) {
    return base::trim(base::utf8_lossy(gsettings_output)) == "'manual'";
}

ProxySettingStore host_proxy_setting_store() {
    return platform::host_system() == platform::HostSystem::Windows ? ProxySettingStore::windows_registry
                                                                    : ProxySettingStore::gnome_settings;
}

bool system_proxy_enabled(base::CommandRunner& runner, ProxySettingStore store) {
    if (store == ProxySettingStore::windows_registry) {
        auto out = runner.run(windows_proxy_enable_query());
        return out && windows_proxy_enabled(out->stdout_text);
    }
    auto out = runner.run(gnome_proxy_mode_query());
    return out && gnome_proxy_enabled(out->stdout_text);
}

}  // namespace corvanta::control

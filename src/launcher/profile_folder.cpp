#include "launcher/profile_folder.hpp"

namespace corvanta::launcher {

std::string browser_profile_folder(LauncherHost& host) {
    if (host.rules() == HostRules::Windows) {
        std::string base = host.env("LOCALAPPDATA").value_or(".");
        return base + "\\Corvanta\\EdgeProfile";
    }
    std::string base;
    // The XDG rules ignore relative values.
    if (auto xdg = host.env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        base = *xdg;
    } else if (auto home = host.env("HOME"); home && !home->empty()) {
        base = *home + "/.local/share";
    } else {
        base = ".";
    }
    return base + "/Corvanta/EdgeProfile";
}

std::string browser_profile_folder_in(const std::string& home) { return home + "/.local/share/Corvanta/EdgeProfile"; }

}  // namespace corvanta::launcher

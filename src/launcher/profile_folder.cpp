#include "launcher/profile_folder.hpp"

namespace corvanta::launcher {

std::string browser_profile_folder(LauncherHost& host) {
    if (host.rules() == HostRules::Windows) {
        std::string base = host.env("LOCALAPPDATA").value_or(".");
        return base + "\\Corvanta\\EdgeProfile";
    }
    // The XDG rules ignore relative values. Built by appending: GCC 12 takes
    // the assignment of a one-letter text for an overlapping copy (-Wrestrict).
    std::string base;
    if (auto xdg = host.env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        base = std::move(*xdg);
    } else if (auto home = host.env("HOME"); home && !home->empty()) {
        base = std::move(*home);
        base += "/.local/share";
    } else {
        base += '.';
    }
    base += "/Corvanta/EdgeProfile";
    return base;
}

std::string browser_profile_folder_in(const std::string& home) { return home + "/.local/share/Corvanta/EdgeProfile"; }

}  // namespace corvanta::launcher

/*
 * Picks the user's configuration folder from the environment and places the autostart desktop file
 * in it. An empty variable counts as unset: with XDG_CONFIG_HOME="" and HOME=/home/u the file is
 * /home/u/.config/autostart/corvanta.desktop.
 */
#include "platform/autostart_store.hpp"

#include "platform/environment.hpp"
#include "platform/path_text.hpp"

namespace corvanta::platform {

std::unique_ptr<AutostartStore> host_autostart_store(base::CommandRunner&) {
    std::filesystem::path config;
    if (auto xdg = environment_variable("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
        config = path_from_utf8(*xdg);
    } else if (auto home = environment_variable("HOME"); home && !home->empty()) {
        config = path_from_utf8(*home) / ".config";
    } else {
        config = ".config";
    }
    return std::make_unique<DesktopFileAutostart>(config / "autostart" / "corvanta.desktop");
}

}  // namespace corvanta::platform

// What the desktop program decides from how it was started: the working
// folder (where "config.yaml" and every other relative file name lives) and
// whether it starts hidden in the tray.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::apps::gui {

// The folder to make current, or nothing to keep the current one. With D
// the executable's folder: D's grandparent when it holds "config.yaml"
// (a build's target/release layout), else D when it does. Parents are found
// by cutting path components, not by resolving links; a D without a
// grandparent tries only D. `exists` tells whether a file's attributes can
// be read.
std::optional<std::filesystem::path> choose_working_dir(
    const std::optional<std::filesystem::path>& executable,
    const std::function<bool(const std::filesystem::path&)>& exists);

// True when any argument (the program's own path included), in lower case,
// is exactly "--minimized", "-m", "/minimized", "--silent" or "--tray".
bool is_start_hidden(const std::vector<std::string>& arguments);

}  // namespace corvanta::apps::gui

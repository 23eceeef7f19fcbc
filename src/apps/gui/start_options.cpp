/*
 * Pure decisions taken from the executable's path and the arguments; the file system is consulted
 * only through the `exists` callback. Nothing is changed here: the caller makes the chosen folder
 * current.
 */
#include "apps/gui/start_options.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/unicode.hpp"

namespace corvanta::apps::gui {
namespace {

// The parent by cutting one component; none for a root or a bare name.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
    // A root such as "/" has no relative part and stops here; a bare "corvanta-gui" has an empty
    // parent and stops below.
    if (!p.has_relative_path()) return std::nullopt;
    auto parent = p.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

}  // namespace

std::optional<std::filesystem::path> choose_working_dir(
    const std::optional<std::filesystem::path>& executable,
    const std::function<bool(const std::filesystem::path&)>& exists) {
    if (!executable) return std::nullopt;
    const auto folder = parent_of(*executable);
    if (!folder) return std::nullopt;
    // For /p/target/release/app the folder is /p/target/release and the grandparent /p, so
    // /p/config.yaml is tried first and wins over one beside the executable.
    if (auto parent = parent_of(*folder)) {
        if (auto grandparent = parent_of(*parent); grandparent && exists(*grandparent / "config.yaml")) {
            return grandparent;
        }
    }
    if (exists(*folder / "config.yaml")) return folder;
    return std::nullopt;
}

bool is_start_hidden(const std::vector<std::string>& arguments) {
    static constexpr std::array<std::string_view, 5> kHidden{"--minimized", "-m", "/minimized", "--silent", "--tray"};
    return std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) {
        // Whole arguments are compared: "--Minimized" matches, "--minimized=1" does not.
        const auto lower = base::to_lowercase(a);
        return std::find(kHidden.begin(), kHidden.end(), lower) != kHidden.end();
    });
}

}  // namespace corvanta::apps::gui

/*
 * Loads and replaces the stored theme through SideFiles, falling back to "system" at each step of
 * the load that fails.
 */
#include "control/state/theme.hpp"

#include <nlohmann/json.hpp>

#include "base/json_tree.hpp"
#include "base/json_writer.hpp"
#include "base/text_file.hpp"

namespace corvanta::control {

std::string read_theme(const SideFiles& files) {
    const auto file = files.readable(kThemeFile);
    if (!file) return "system";
    auto text = base::read_utf8_file(*file);
    if (!text) return "system";
    auto value = base::json::read_tree(*text);
    if (!value || !value->is_object()) return "system";
    auto it = value->find("theme");
    if (it == value->end() || !it->is_string()) return "system";
    // Not passed through normalise_theme: a stored "blue" reaches the caller as "blue".
    return it->get<std::string>();
}

std::string normalise_theme(std::string_view requested) {
    // The comparison is case-sensitive, so "Dark" gives "system".
    if (requested == "light" || requested == "dark") return std::string(requested);
    return "system";
}

base::Result<void> write_theme(const SideFiles& files, std::string_view theme) {
    // Writes the theme as given; limiting it to the known values is up to the caller.
    return files.replace(kThemeFile, base::json::dump(nlohmann::json{{"theme", std::string(theme)}}));
}

}  // namespace corvanta::control

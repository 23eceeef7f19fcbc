// The dashboard's colour theme, kept in "theme.json" beside the
// configuration file: "light", "dark" or "system" (follow the operating system).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "control/state/side_files.hpp"

namespace corvanta::control {

inline constexpr const char* kThemeFile = "theme.json";

struct ThemeReq {
    std::string theme;
};

constexpr auto json_record(base::json::Tag<ThemeReq>) {
    namespace j = base::json;
    return j::record<ThemeReq>("struct ThemeReq", j::field<&ThemeReq::theme>("theme"));
}

// The stored theme text of the side files' "theme.json" as it is, or
// "system" when the file does not read, may not be read
// (SideFiles::readable) or holds no "theme" text. Blocking.
std::string read_theme(const SideFiles& files);

// "light" or "dark" when `requested` is exactly that, else "system".
std::string normalise_theme(std::string_view requested);

// Replaces the side files' "theme.json" with {"theme":<theme>}
// (SideFiles::replace: a reader sees the old or the new text, never a torn
// one); the write's error when it could not be replaced. Blocking.
base::Result<void> write_theme(const SideFiles& files, std::string_view theme);

}  // namespace corvanta::control

// The dashboard page: the text built into the program from ui/index.html,
// and the choice of the body served at "/" and "/index.html".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::control {

// The page as embedded at build time (UTF-8, CR LF line ends).
std::string_view dashboard_page();

// The environment variable that lets a developer serve the page from disk.
inline constexpr const char* kDevUiVariable = "CORVANTA_DEV_UI";

// The body for one page request. Only when `dev_ui` is exactly "1" are
// "ui/index.html" and then "../ui/index.html" under `work_dir` read, afresh
// on every call so that edits show at once; a file that is missing,
// unreadable or not UTF-8 falls through silently, in the end to the
// embedded page. Blocks for the file reads.
std::string choose_dashboard_page(const std::optional<std::string>& dev_ui, const std::filesystem::path& work_dir);

}  // namespace corvanta::control

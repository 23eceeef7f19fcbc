// Text conversions the rules need for log records and path candidates.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::router {

// The native path as UTF-8 text, or nothing when it is not valid Unicode
// (bytes that are not UTF-8 here, unpaired surrogates on Windows).
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// The text in double quotes with the escapes of a debug string: \" \\ \t \r
// \n \0, other control characters as \u{hex}; everything else unchanged.
std::string debug_quoted(std::string_view text);

}  // namespace corvanta::router

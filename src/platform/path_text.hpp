// Paths as UTF-8 text and back. A path's native form is bytes on Linux and
// UTF-16 on Windows; rules, log records and configuration values hold UTF-8.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::platform {

// The native path as UTF-8 text, or nothing when it is not valid Unicode
// (bytes that are not UTF-8 on Linux, unpaired surrogates on Windows).
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// The native path as UTF-8 text, anything that is not valid Unicode written
// as U+FFFD.
std::string path_to_utf8_lossy(const std::filesystem::path& path);

// The path that UTF-8 text names.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace corvanta::platform

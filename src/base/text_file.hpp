// Whole-file text reading shared by the programs' configuration loaders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace corvanta::base {

// Reads the whole file as UTF-8 text. Fails with the system's error for a
// missing or unreadable file or a folder, and with "stream did not contain
// valid UTF-8" when the bytes are not UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace corvanta::base

// A path as UTF-8 text, for messages, logs and strings that are widened again
// later. std::filesystem::path::string() is no such text on Windows: it gives
// the ANSI code page and throws for what that cannot hold.
#pragma once

#include <filesystem>
#include <string>

namespace corvanta::base {

// The system's own form as UTF-8, every unit that is not text (a byte that
// is not UTF-8 on Linux, an unpaired surrogate on Windows) written as U+FFFD.
std::string path_display(const std::filesystem::path& path);

}  // namespace corvanta::base

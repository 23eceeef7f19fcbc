// Paths in the system's own form for tests that need one that is not text.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvanta::testing {

// `before`, one unit that is not valid Unicode, then `after` (both ASCII), in
// the system's own path form: a lone 0xFF byte on Linux, an unpaired
// surrogate in Windows' UTF-16.
inline std::filesystem::path not_unicode_path(std::string_view before, std::string_view after) {
    using Unit = std::filesystem::path::value_type;
    std::filesystem::path::string_type native(before.begin(), before.end());
    native += static_cast<Unit>(sizeof(Unit) == 1 ? 0xFF : 0xD800);
    native.append(after.begin(), after.end());
    return std::filesystem::path(std::move(native));
}

}  // namespace corvanta::testing

/*
 * Picks the lossy UTF-8 converter at compile time by the size of the path's native unit.
 */
#include "base/path_display.hpp"

#include <string_view>

#include "base/utf8.hpp"

namespace corvanta::base {

std::string path_display(const std::filesystem::path& path) {
    const auto& native = path.native();
    using Unit = std::filesystem::path::value_type;
    // Both branches must compile on every system, as this is no template; hence the casts.
    if constexpr (sizeof(Unit) == 1) {
        return utf8_lossy(std::string_view(reinterpret_cast<const char*>(native.data()), native.size()));
    } else {
        // Windows: wchar_t paths hold UTF-16.
        return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
    }
}

}  // namespace corvanta::base

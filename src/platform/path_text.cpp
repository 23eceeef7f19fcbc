#include "platform/path_text.hpp"

#include "base/path_display.hpp"

namespace corvanta::platform {

// The same text as every layer's messages use (base sits below this layer).
std::string path_to_utf8_lossy(const std::filesystem::path& path) { return base::path_display(path); }

std::filesystem::path path_from_utf8(std::string_view text) {
    // A char8_t string is read as UTF-8 on every system; a plain char string
    // would be read in the Windows ANSI code page.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace corvanta::platform

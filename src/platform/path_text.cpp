#include "platform/path_text.hpp"

namespace corvanta::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
    // A char8_t string is read as UTF-8 on every system; a plain char string
    // would be read in the Windows ANSI code page.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace corvanta::platform

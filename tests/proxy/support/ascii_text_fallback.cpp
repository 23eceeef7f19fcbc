// Plain-ASCII stand-ins for the Unicode text helpers of base, linked into this
// folder's test programs only while base does not build its own (see
// CMakeLists.txt). Enough for the host names the tests use.
#include "base/unicode.hpp"

namespace corvanta::base {

std::string to_lowercase(std::string_view utf8) {
    std::string out(utf8);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    }
    return out;
}

bool is_whitespace(char32_t cp) { return cp == ' ' || (cp >= 0x09 && cp <= 0x0D); }

std::string_view trim(std::string_view utf8) {
    while (!utf8.empty() && is_whitespace(static_cast<unsigned char>(utf8.front()))) utf8.remove_prefix(1);
    while (!utf8.empty() && is_whitespace(static_cast<unsigned char>(utf8.back()))) utf8.remove_suffix(1);
    return utf8;
}

}  // namespace corvanta::base

#include "base/log_text.hpp"

#include <fmt/format.h>

namespace corvanta::base {

std::string loggable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", next);
                ++i;
                continue;
            }
        }
        // U+2028/2029 (line and paragraph separators), U+202A-202E and
        // U+2066-2069 (bidirectional embeddings, overrides and isolates):
        // E2 80 A8-AE and E2 81 A6-A9. A viewer would break the line there
        // or show the text after it reordered.
        if (b == 0xE2 && i + 2 < text.size()) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            const auto third = static_cast<unsigned char>(text[i + 2]);
            if ((second == 0x80 && third >= 0xA8 && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
                const unsigned code = 0x2000u | ((second & 0x3Fu) << 6) | (third & 0x3Fu);
                out += fmt::format("\\u{{{:x}}}", code);
                i += 2;
                continue;
            }
        }
        switch (b) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b < 0x20 || b == 0x7F) out += fmt::format("\\x{:02x}", b);
                else out += static_cast<char>(b);
        }
    }
    return out;
}

}  // namespace corvanta::base

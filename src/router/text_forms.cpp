/*
 * Escapes text for log records in one pass over its bytes, so that control characters do not reach
 * the output raw.
 */
#include "router/text_forms.hpp"

#include <fmt/format.h>

namespace corvanta::router {

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because a negative char would pass the "below 0x20" test and break UTF-8
        // bytes.
        auto b = static_cast<unsigned char>(text[i]);
        switch (b) {
            // Each continue here goes on with the for loop, skipping the tests after the switch.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (b < 0x20 || b == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", b);
        } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 control characters U+0080..U+009F.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += char(b);
        }
    }
    out += '"';
    return out;
}

}  // namespace corvanta::router

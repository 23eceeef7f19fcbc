/*
 * Walks the bytes one sequence at a time: the lead byte gives the length and top bits, and each
 * continuation byte adds six more.
 */
#include "core/health/utf8_check.hpp"

#include <cstdint>

namespace corvanta::core {

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b0 = static_cast<std::uint8_t>(bytes[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // C0 and C1 could only encode values below 0x80, so starting at C2 already rules out
        // two-byte overlong forms.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            cp = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            cp = b0 & 0x07;
        } else {
            return false;
        }
        // Must come before the loop, which would otherwise read past the end of a truncated
        // sequence.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<std::uint8_t>(bytes[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // E0 80 80 decodes to 0 (overlong), ED A0 80 to 0xD800 (surrogate) and F4 90 80 80 to
        // 0x110000 (too high).
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace corvanta::core

/*
 * Checks and repairs UTF-8, and converts UTF-16 into it. The validity test and the lossy repair
 * walk the bytes with the same sequence scanner, so a text that passes the first comes out of the
 * second unchanged. Both UTF-16 conversions share one loop that joins surrogate pairs and hands
 * each code point to the encoder; they differ only in whether an unpaired surrogate ends the
 * conversion or becomes U+FFFD.
 */
#include "base/utf8.hpp"

namespace corvanta::base {
namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the
// length of the ill-formed part to skip (at least 1).
std::size_t sequence_at(std::string_view in, std::size_t i, std::size_t& bad) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) return 1;
    std::size_t len = 0;
    // C0 and C1 could only begin overlong forms, and F5 to FF values past U+10FFFF, so they stay
    // at length 0, as does a stray continuation byte.
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) len = 3;
    else if (b >= 0xF0 && b <= 0xF4) len = 4;
    if (len == 0) {
        bad = 1;
        return 0;
    }
    std::size_t n = 1;
    for (; n < len; ++n) {
        if (i + n >= in.size()) break;
        auto c = static_cast<unsigned char>(in[i + n]);
        unsigned char lo = 0x80, hi = 0xBF;
        // The second byte's range rules out overlong forms, surrogates and
        // values above U+10FFFF.
        if (n == 1) {
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        if (c < lo || c > hi) break;
    }
    if (n == len) return len;
    // Bytes E2 82 41 stop at n = 2, so utf8_lossy writes one U+FFFD for the first two and still
    // keeps the 41.
    bad = n;
    return 0;
}

// Converts; returns false at the first unpaired surrogate unless `lossy`.
bool convert(std::u16string_view text, bool lossy, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // `out` still holds the text before the surrogate; utf16_to_utf8 drops it.
            if (!lossy) return false;
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// `cp` is not checked: a surrogate or a value above U+10FFFF would come out as ill-formed bytes,
// so the caller rules them out first.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
    std::string out;
    convert(text, true, out);
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    std::string out;
    if (!convert(text, false, out)) return std::nullopt;
    return out;
}

}  // namespace corvanta::base

#include "base/unicode.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <vector>

#include "base/unicode_tables.hpp"

namespace corvanta::base {
namespace {

namespace ut = unicode_tables;

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kCapitalSigma = 0x03A3;

struct Decoded {
    char32_t cp;
    std::size_t len;
};

// Decodes the code point at `i`. An ill-formed sequence yields U+FFFD for its
// maximal valid prefix (at least one byte), as the Unicode standard recommends,
// so that "\xE2\x82" followed by "A" still keeps the "A".
Decoded decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    int need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {kReplacement, 1};
    }
    std::size_t len = 1;
    for (int k = 0; k < need; ++k) {
        if (i + len >= s.size()) return {kReplacement, len};
        const auto b = static_cast<unsigned char>(s[i + len]);
        if (b < lo || b > hi) return {kReplacement, len};
        cp = (cp << 6) | (b & 0x3F);
        ++len;
        lo = 0x80;
        hi = 0xBF;
    }
    return {cp, len};
}

bool in_ranges(const ut::CodePointRange* ranges, std::size_t size, char32_t cp) {
    const auto* end = ranges + size;
    const auto* it = std::upper_bound(ranges, end, cp,
                                      [](char32_t c, const ut::CodePointRange& r) { return c < r.first; });
    return it != ranges && cp <= (it - 1)->last;
}

bool is_cased(char32_t cp) { return in_ranges(ut::kCased, ut::kCased_size, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(ut::kCaseIgnorable, ut::kCaseIgnorable_size, cp); }

// The Final_Sigma condition: a cased letter (possibly followed by
// case-ignorable ones) comes before, and no cased letter (possibly after
// case-ignorable ones) follows.
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t at) {
    bool cased_before = false;
    for (std::size_t i = at; i-- > 0;) {
        if (is_case_ignorable(cps[i])) continue;
        cased_before = is_cased(cps[i]);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t i = at + 1; i < cps.size(); ++i) {
        if (is_case_ignorable(cps[i])) continue;
        return !is_cased(cps[i]);
    }
    return true;
}

// One code point through a pair of tables: the full mapping when there is
// one, else the simple one, else the code point itself.
void append_mapped(std::string& out, char32_t cp, const ut::FullMapping* full_begin, std::size_t full_size,
                   const ut::SimpleMapping* simple_begin, std::size_t simple_size) {
    const auto* full_end = full_begin + full_size;
    const auto* full = std::lower_bound(full_begin, full_end, cp,
                                        [](const ut::FullMapping& m, char32_t c) { return m.from < c; });
    if (full != full_end && full->from == cp) {
        out += full->utf8;
        return;
    }
    const auto* simple_end = simple_begin + simple_size;
    const auto* simple = std::lower_bound(simple_begin, simple_end, cp,
                                          [](const ut::SimpleMapping& m, char32_t c) { return m.from < c; });
    append_utf8(out, simple != simple_end && simple->from == cp ? simple->to : cp);
}

void append_lower(std::string& out, char32_t cp) {
    append_mapped(out, cp, ut::kLowerFull, ut::kLowerFull_size, ut::kLower, ut::kLower_size);
}

void append_upper(std::string& out, char32_t cp) {
    append_mapped(out, cp, ut::kUpperFull, ut::kUpperFull_size, ut::kUpper, ut::kUpper_size);
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::vector<char32_t> decode_all(std::string_view utf8) {
    std::vector<char32_t> cps;
    cps.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const Decoded d = decode_at(utf8, i);
        cps.push_back(d.cp);
        i += d.len;
    }
    return cps;
}

}  // namespace

std::string to_lowercase(std::string_view utf8) {
    // Most texts (process names, domains) are ASCII; they need no decoding.
    if (is_ascii(utf8)) return ascii_lowercase(utf8);

    const std::vector<char32_t> cps = decode_all(utf8);
    std::string out;
    out.reserve(utf8.size() + utf8.size() / 4);
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (cps[i] == kCapitalSigma) {
            append_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
        } else {
            append_lower(out, cps[i]);
        }
    }
    return out;
}

std::string to_uppercase(std::string_view utf8) {
    if (is_ascii(utf8)) return ascii_uppercase(utf8);
    std::string out;
    out.reserve(utf8.size() + utf8.size() / 4);
    for (char32_t cp : decode_all(utf8)) append_upper(out, cp);
    return out;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_uppercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool is_whitespace(char32_t cp) { return in_ranges(ut::kWhiteSpace, ut::kWhiteSpace_size, cp); }

std::string_view trim(std::string_view utf8) {
    std::size_t begin = utf8.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const Decoded d = decode_at(utf8, i);
        // An ill-formed byte is not white space and so stays in the text.
        const bool ws = d.cp != kReplacement && is_whitespace(d.cp);
        if (!ws) {
            begin = std::min(begin, i);
            end = i + d.len;
        }
        i += d.len;
    }
    if (begin >= end) return utf8.substr(0, 0);
    return utf8.substr(begin, end - begin);
}

}  // namespace corvanta::base

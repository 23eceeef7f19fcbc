// Unicode text helpers over UTF-8, independent of the C library's locale.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::base {

// Full Unicode lower-case mapping of a UTF-8 text (one code point may map to
// several, e.g. U+0130 -> "i\u0307"; a capital sigma at the end of a word
// becomes a final sigma). Invalid UTF-8 sequences are kept as U+FFFD.
std::string to_lowercase(std::string_view utf8);

// Full Unicode upper-case mapping of a UTF-8 text, without language rules
// (U+00DF -> "SS", U+FB01 -> "FI"). Invalid UTF-8 sequences are kept as
// U+FFFD.
std::string to_uppercase(std::string_view utf8);

// Only the ASCII letters changed (A-Z to a-z, a-z to A-Z); every other byte
// kept.
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);

// The text without leading and trailing Unicode White_Space characters.
std::string_view trim(std::string_view utf8);

// True when the code point has the Unicode White_Space property.
bool is_whitespace(char32_t cp);

}  // namespace corvanta::base

// UTF-8 checks and conversions for bytes that come from outside: files, DNS
// labels, request bodies, the output of system tools and OS names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanta::base {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text with every ill-formed sequence replaced by U+FFFD
// (one replacement per maximal ill-formed part, as the Unicode standard
// recommends).
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of a code point (not a surrogate, at most
// U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// UTF-16 text (Windows names and paths) as UTF-8. The strict form gives
// nothing for an unpaired surrogate; the lossy form writes U+FFFD for it.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
std::string utf16_to_utf8_lossy(std::u16string_view text);

}  // namespace corvanta::base

// UTF-8 checks for bytes that come from outside: DNS labels and the output of
// system tools.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::core {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text with every ill-formed sequence replaced by U+FFFD
// (one replacement per maximal ill-formed part, as the Unicode standard
// recommends).
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvanta::core

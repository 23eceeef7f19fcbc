// Table columns for console output: widths counted in characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanta::apps::host {

// The UTF-8 text followed by blanks up to `width` characters (code points);
// a longer text is returned whole.
std::string pad_right(std::string_view text, std::size_t width);

}  // namespace corvanta::apps::host

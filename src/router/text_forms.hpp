// Text forms the rules need for log records.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::router {

// The text in double quotes with the escapes of a debug string: \" \\ \t \r
// \n \0, other control characters as \u{hex}; everything else unchanged.
std::string debug_quoted(std::string_view text);

}  // namespace corvanta::router

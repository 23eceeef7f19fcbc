// Texts that come from the network, made safe to write into a log line.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::base {

// The text with every control character (C0, DEL and, encoded in UTF-8, C1)
// written as an escape ("\n", "\r", "\t", "\x1b", "\u{9b}"), so that a
// remote peer can neither forge a log line nor send a terminal sequence.
// Everything else is kept byte for byte.
std::string loggable(std::string_view text);

}  // namespace corvanta::base

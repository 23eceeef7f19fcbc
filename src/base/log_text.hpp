// Texts that come from the network, made safe to write into a log line.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::base {

// The text with every control character (C0, DEL and, encoded in UTF-8, C1,
// the line and paragraph separators U+2028/2029 and the bidirectional
// controls U+202A-202E and U+2066-2069) written as an escape ("\n", "\r",
// "\t", "\x1b", "\u{9b}", "\u{202e}"), so that a remote peer can neither
// forge a log line, nor send a terminal sequence, nor make a line read
// reordered.
// Everything else is kept byte for byte.
std::string loggable(std::string_view text);

}  // namespace corvanta::base

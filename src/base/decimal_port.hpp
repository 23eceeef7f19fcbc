// Port numbers typed by a user (command line, rules): decimal digits with an optional leading "+",
// nothing else (no blanks, no sign "-", no hexadecimal), 0 to 65535.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanta::base {

std::optional<std::uint16_t> parse_decimal_port(std::string_view text);

}  // namespace corvanta::base

// Reading one key of a request path's query string, raw.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanta::control {

// The value of the first "key=value" piece after the first "?" whose key
// equals `key` byte for byte; nothing when no piece has it. The value is
// returned as sent: no percent-decoding, "+" stays "+", and a "#" or a later
// "=" belongs to it. Pieces without "=" are skipped.
std::optional<std::string> query_param(std::string_view path, std::string_view key);

}  // namespace corvanta::control

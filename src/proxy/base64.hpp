// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks), for the
// Basic proxy authorization line.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::proxy {

std::string base64_encode(std::string_view bytes);

}  // namespace corvanta::proxy

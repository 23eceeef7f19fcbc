// The method-selection greeting a SOCKS5 client opens with (RFC 1928): the
// version, the number of methods offered, then the methods.
#pragma once

#include <array>
#include <cstdint>

namespace corvanta::proxy {

// Only "no authentication" (00).
inline constexpr std::array<std::uint8_t, 3> kSocks5GreetingNoAuth{0x05, 0x01, 0x00};
// "No authentication" and "user name and password" (02, RFC 1929).
inline constexpr std::array<std::uint8_t, 4> kSocks5GreetingWithPassword{0x05, 0x02, 0x00, 0x02};

}  // namespace corvanta::proxy

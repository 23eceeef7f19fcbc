// Big-endian field access for the wire formats. Callers check the range
// length first; these helpers only read or write the octets they name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brindle::wire_bytes {

inline std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint16_t(std::uint16_t(b[at]) << 8 | b[at + 1]);
}
inline std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 |
           std::uint32_t(b[at + 3]);
}
inline void write_u16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = std::uint8_t(v >> 8);
    b[at + 1] = std::uint8_t(v);
}
inline void write_u32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    b[at] = std::uint8_t(v >> 24);
    b[at + 1] = std::uint8_t(v >> 16);
    b[at + 2] = std::uint8_t(v >> 8);
    b[at + 3] = std::uint8_t(v);
}

}  // namespace brindle::wire_bytes

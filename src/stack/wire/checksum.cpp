#include "stack/wire/checksum.hpp"

#include <bit>
#include <cstring>

#include "stack/panic.hpp"

namespace brindle::checksum {
namespace {

// The ones' complement sum does not depend on the byte order of the words
// (RFC 1071, 2.B), so the data is summed in native order, 64 bits per load
// with the two 32-bit halves added into a 64-bit accumulator, and the folded
// result is byte-swapped once on a little-endian machine.
inline std::uint64_t add_u64_halves(std::uint64_t acc, std::uint64_t w) {
    return acc + (w & 0xFFFFFFFFu) + (w >> 32);
}

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

}  // namespace

std::uint16_t internet_checksum(std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    // Four independent accumulators keep the adds from waiting on each other.
    std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    // The accumulators gain at most 2^33 per step: they cannot overflow
    // before 2^31 steps, far beyond any packet.
    while (n >= 32) {
        a0 = add_u64_halves(a0, load64(p));
        a1 = add_u64_halves(a1, load64(p + 8));
        a2 = add_u64_halves(a2, load64(p + 16));
        a3 = add_u64_halves(a3, load64(p + 24));
        p += 32;
        n -= 32;
    }
    std::uint64_t acc = a0 + a1 + a2 + a3;
    while (n >= 8) {
        acc = add_u64_halves(acc, load64(p));
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        // Zero padding at the end keeps word boundaries, and gives an odd
        // last octet its zero low half.
        std::uint8_t tail[8] = {};
        std::memcpy(tail, p, n);
        acc = add_u64_halves(acc, load64(tail));
    }
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    auto sum = std::uint16_t(acc);
    if constexpr (std::endian::native == std::endian::little) sum = std::uint16_t(sum << 8 | sum >> 8);
    return sum;
}

std::uint16_t pseudo_header_sum(const IpAddress& src, const IpAddress& dst, IpProtocol protocol,
                                std::uint32_t length) {
    if (src.is_v4() != dst.is_v4()) panic("internal error: entered unreachable code");
    return combine({internet_checksum(src.as_bytes()), internet_checksum(dst.as_bytes()),
                    std::uint16_t(to_number(protocol)), std::uint16_t(length & 0xFFFF)});
}

}  // namespace brindle::checksum

/*
 * Steps a sequence number forward or back in unsigned 32-bit arithmetic, where overflow is defined
 * to wrap: 0xFFFFFFFF plus 2 gives 1.
 */
#include "stack/wire/seq_number.hpp"

#include "stack/panic.hpp"

namespace brindle {

namespace {
constexpr std::size_t kMaxStep = 0x7FFFFFFF;
}

SeqNumber SeqNumber::operator+(std::size_t count) const {
    // Tested before the cast, which would drop the high bits of a larger count.
    if (count > kMaxStep) panic("attempt to add to sequence number with unsigned overflow");
    return from_u32(to_u32() + std::uint32_t(count));
}

SeqNumber SeqNumber::operator-(std::size_t count) const {
    if (count > kMaxStep) panic("attempt to subtract sequence number with unsigned overflow");
    return from_u32(to_u32() - std::uint32_t(count));
}

}  // namespace brindle

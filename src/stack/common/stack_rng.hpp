// StackRng: the stack's own pseudo-random source (initial sequence numbers,
// the first IPv4 identification). A small, seedable generator (sPCG32) so
// that a stack built with a given seed behaves the same in every run.
#pragma once

#include <cstdint>

namespace brindle {

class StackRng {
public:
    constexpr explicit StackRng(std::uint64_t seed = 0) : state_(seed) {}

    // One 32-bit draw; advances the state by one step.
    constexpr std::uint32_t rand_u32() {
        // state * 0xbb2efcec3c39611d + 0x7590ef39, wrapping; the multiplier
        // is the two's complement of 0x44d10313c3c69ee3.
        state_ = 0x7590ef39ull - state_ * 0x44d10313c3c69ee3ull;
        return std::uint32_t(state_ >> (29 - (state_ >> 61)));
    }

    // One 16-bit draw: both halves of a 32-bit draw folded together.
    constexpr std::uint16_t rand_u16() {
        const std::uint32_t v = rand_u32();
        return std::uint16_t(v ^ (v >> 16));
    }

    constexpr std::uint64_t state() const { return state_; }

private:
    std::uint64_t state_;
};

}  // namespace brindle

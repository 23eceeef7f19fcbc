// TCP sequence numbers: 32-bit values compared and subtracted in serial
// number arithmetic (RFC 1982), so that the order survives the wrap at 2^32.
//
// Note that the order is only meaningful between numbers less than 2^31 apart,
// which is all a TCP connection ever compares.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brindle {

class SeqNumber {
public:
    constexpr SeqNumber() = default;
    constexpr explicit SeqNumber(std::int32_t v) : v_(v) {}
    // From the unsigned form on the wire.
    static constexpr SeqNumber from_u32(std::uint32_t v) { return SeqNumber(std::int32_t(v)); }

    constexpr std::int32_t value() const { return v_; }
    constexpr std::uint32_t to_u32() const { return std::uint32_t(v_); }

    // Advances by `count` octets, wrapping modulo 2^32. A count above 2^31 - 1
    // is a caller error (StackPanic "attempt to add to sequence number with
    // unsigned overflow"): it would flip the number's order.
    SeqNumber operator+(std::size_t count) const;
    SeqNumber& operator+=(std::size_t count) { return *this = *this + count; }
    // Goes back by `count` octets, with the same bound.
    SeqNumber operator-(std::size_t count) const;
    SeqNumber& operator-=(std::size_t count) { return *this = *this - count; }

    // Octets from `earlier` to this number; 0 when `earlier` lies after it.
    // Never fails.
    constexpr std::size_t operator-(SeqNumber earlier) const {
        const auto d = std::int32_t(to_u32() - earlier.to_u32());
        return d > 0 ? std::size_t(d) : 0;
    }

    // a < b when the wrapping difference a - b is negative.
    constexpr std::strong_ordering operator<=>(SeqNumber other) const {
        const auto d = std::int32_t(to_u32() - other.to_u32());
        return d <=> 0;
    }
    constexpr bool operator==(SeqNumber other) const { return v_ == other.v_; }

    static constexpr SeqNumber max(SeqNumber a, SeqNumber b) { return a < b ? b : a; }
    static constexpr SeqNumber min(SeqNumber a, SeqNumber b) { return a < b ? a : b; }

    // Unsigned decimal ("2147483648").
    std::string to_string() const { return std::to_string(to_u32()); }
    // "SeqNumber(-2147483648)": the signed value.
    std::string debug_string() const { return "SeqNumber(" + std::to_string(v_) + ")"; }

private:
    std::int32_t v_ = 0;
};

}  // namespace brindle

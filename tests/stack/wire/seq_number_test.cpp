/*
 * Checks 32-bit sequence arithmetic across the wrap at 2^32: sums, clamped differences, an
 * ordering taken from the wrapped distance, the two text forms and the panics on oversized steps.
 */
#include <gtest/gtest.h>

#include "stack/panic.hpp"
#include "stack/wire/seq_number.hpp"

namespace brindle {
namespace {

SeqNumber s(std::uint32_t v) { return SeqNumber::from_u32(v); }

TEST(SeqNumber, WrapsAroundTwoToThe32) {
    EXPECT_EQ(s(0xFFFFFFFE) + 5, s(3));
    // From 0xFFFFFFFE it takes five steps to reach 3: 0xFFFFFFFF, 0, 1, 2, 3.
    EXPECT_EQ(s(3) - s(0xFFFFFFFE), 5u);
    EXPECT_EQ(s(0xFFFFFFFE) - s(3), 0u);  // never negative
    EXPECT_LT(s(0xFFFFFFFE), s(3));
    EXPECT_GT(s(3), s(0xFFFFFFFE));
    EXPECT_EQ(SeqNumber::max(s(0xFFFFFFFE), s(3)), s(3));
    EXPECT_EQ(SeqNumber::min(s(0xFFFFFFFE), s(3)), s(0xFFFFFFFE));
    EXPECT_EQ(s(2) - 3, s(0xFFFFFFFF));
    EXPECT_EQ(s(7) - s(7), 0u);
    EXPECT_LE(s(7), s(7));
    // The order of two numbers half the space apart flips with their distance.
    EXPECT_LT(s(0), s(0x7FFFFFFF));
    // 0x80000001 is more than half the space ahead of 0, so 0 counts as the later number.
    EXPECT_GT(s(0), s(0x80000001));
    SeqNumber x = s(0xFFFFFFFF);
    x += 1;
    EXPECT_EQ(x, s(0));
}

TEST(SeqNumber, TextForms) {
    EXPECT_EQ(s(0x80000000).to_string(), "2147483648");
    EXPECT_EQ(s(0x80000000).debug_string(), "SeqNumber(-2147483648)");
    EXPECT_EQ(s(42).debug_string(), "SeqNumber(42)");
}

TEST(SeqNumber, AddingHalfTheSpaceOrMoreIsACallerError) {
    // 0x7FFFFFFF is the largest step accepted; one more panics, in either direction.
    EXPECT_EQ(s(1) + 0x7FFFFFFF, s(0x80000000));
    try {
        (void)(s(1) + std::size_t(0x80000000));
        FAIL() << "no panic";
    } catch (const StackPanic& e) {
        EXPECT_STREQ(e.what(), "attempt to add to sequence number with unsigned overflow");
    }
    EXPECT_THROW((void)(s(1) - std::size_t(0x80000000)), StackPanic);
}

}  // namespace
}  // namespace brindle

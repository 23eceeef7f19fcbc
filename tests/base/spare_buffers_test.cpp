#include "base/spare_buffers.hpp"

#include <gtest/gtest.h>

namespace corvanta::base {
namespace {

std::vector<std::vector<std::uint8_t>> buffers(std::size_t count, std::size_t octets) {
    std::vector<std::vector<std::uint8_t>> out(count);
    for (auto& b : out) b.reserve(octets);
    return out;
}

// Many holders (several per lane of the stack) together keep no more than
// the one cap; what is taken out or let go frees room for the others.
TEST(SpareBuffers, OneCapForEveryHolderTogether) {
    constexpr std::size_t kBuffer = 64 * 1024;
    constexpr std::size_t kFit = SpareBuffers::kMaxTotalOctets / kBuffer;
    const std::size_t before = SpareBuffers::total_octets();
    ASSERT_EQ(before, 0u);
    std::vector<std::uint8_t> probe;
    probe.reserve(kBuffer);
    const std::size_t each = probe.capacity();
    {
        SpareBuffers holders[12];
        std::size_t kept = 0;
        for (auto& h : holders) {
            auto given = buffers(kFit / 4, kBuffer);
            h.give(given);
            EXPECT_TRUE(given.empty());
            kept += h.size();
        }
        EXPECT_LE(SpareBuffers::total_octets(), SpareBuffers::kMaxTotalOctets);
        EXPECT_EQ(kept, SpareBuffers::kMaxTotalOctets / each);

        std::vector<std::vector<std::uint8_t>> out;
        holders[0].take(out);
        EXPECT_EQ(out.size(), kFit / 4);
        auto again = buffers(1, kBuffer);
        holders[11].give(again);
        EXPECT_EQ(holders[11].size(), 1u) << "taking out made no room for another holder";
    }
    EXPECT_EQ(SpareBuffers::total_octets(), 0u) << "holders that went kept their share";
}

}  // namespace
}  // namespace corvanta::base

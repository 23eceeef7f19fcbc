#include "stack/storage/octet_pool.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace brindle {
namespace {

// What the pool keeps grows with the arrays in use (many flows ending at
// once find their arrays again for the next ones), stays bounded by them,
// and goes back to the allocator once nobody took it for a while.
TEST(OctetPool, KeepsInProportionToTheArraysInUseAndTrimsWhatIdles) {
    constexpr std::size_t kSize = 4099;  // a size no ring uses
    OctetPool::trim(std::chrono::seconds(0));
    ASSERT_EQ(OctetPool::kept_bytes(), 0u);
    for (const std::size_t flows : {8u, 64u}) {
        std::vector<std::uint8_t*> taken;
        for (std::size_t i = 0; i < flows; ++i) taken.push_back(OctetPool::take(kSize));
        EXPECT_EQ(OctetPool::arrays_in_use(kSize), flows);
        for (std::uint8_t* a : taken) OctetPool::give(a, kSize);
        const std::size_t kept = OctetPool::kept_arrays(kSize);
        EXPECT_GE(kept, flows / 2) << flows;
        EXPECT_LE(kept, flows / 2 + 4) << flows;
        EXPECT_EQ(OctetPool::arrays_in_use(kSize), 0u);
        EXPECT_EQ(OctetPool::kept_bytes(), kept * kSize);

        // Taken again: the kept arrays first, then new ones.
        taken.clear();
        for (std::size_t i = 0; i < flows; ++i) taken.push_back(OctetPool::take(kSize));
        EXPECT_EQ(OctetPool::kept_arrays(kSize), 0u);
        for (std::uint8_t* a : taken) OctetPool::give(a, kSize);

        OctetPool::trim(std::chrono::hours(1));  // given back just now: kept
        EXPECT_EQ(OctetPool::kept_arrays(kSize), kept);
        OctetPool::trim(std::chrono::seconds(0));
        EXPECT_EQ(OctetPool::kept_arrays(kSize), 0u);
        EXPECT_EQ(OctetPool::kept_bytes(), 0u);
    }
}

}  // namespace
}  // namespace brindle

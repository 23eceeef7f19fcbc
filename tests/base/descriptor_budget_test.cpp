// The connections' share of the descriptor limit: what is kept back, the
// accounting of shares, and one notice per spell of shortage.
#include "base/descriptor_budget.hpp"

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::base {
namespace {

TEST(DescriptorBudget, KeepsAReserveBackOfEveryLimit) {
    const struct {
        std::size_t limit, capacity;
    } cases[] = {
        {1024, 1024 - 128},        // the usual soft limit: the minimum reserve
        {256, 128},                // half of a small limit
        {100, 50},                 // still half: connections keep a share
        {1048576, 1048576 - 131072},  // an eighth of a large one
        {0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DescriptorBudget::capacity_for(c.limit), c.capacity) << c.limit;
    EXPECT_EQ(DescriptorBudget::capacity_for(std::nullopt), std::numeric_limits<std::size_t>::max());
}

TEST(DescriptorBudget, SharesCountUntilTheyGoAndNoTakePassesTheCapacity) {
    auto budget = DescriptorBudget::create(5);
    auto a = budget->take(2);
    auto b = budget->take(2);
    ASSERT_TRUE(a.share && b.share);
    EXPECT_EQ(budget->in_use(), 4u);
    EXPECT_FALSE(budget->take(2).share) << "an agent client's two would pass the capacity";
    auto c = budget->take(1);
    ASSERT_TRUE(c.share);
    EXPECT_FALSE(budget->take(1).share);
    EXPECT_FALSE(budget->take(6).share);
    EXPECT_EQ(budget->in_use(), 5u) << "a refusal takes nothing";
    a.share.reset();
    EXPECT_EQ(budget->in_use(), 3u);
    {
        DescriptorBudget::Share moved = std::move(*b.share);
        b.share.reset();
        EXPECT_EQ(budget->in_use(), 3u) << "a moved-from share gave back what it no longer holds";
    }
    EXPECT_EQ(budget->in_use(), 1u);
    // A share outlives the budget's other holders.
    std::weak_ptr<DescriptorBudget> weak = budget;
    budget.reset();
    EXPECT_FALSE(weak.expired());
    c.share.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(DescriptorBudget, ASpellOfShortageIsToldOnceWhenItBeginsAndOnceWhenItEnds) {
    auto budget = DescriptorBudget::create(8);
    std::vector<DescriptorBudget::Share> held;
    for (int i = 0; i < 8; ++i) held.push_back(std::move(*budget->take(1).share));
    auto first = budget->take(1);
    EXPECT_FALSE(first.share);
    EXPECT_TRUE(first.shortage_began);
    for (int i = 0; i < 3; ++i) {
        auto again = budget->take(1);
        EXPECT_FALSE(again.shortage_began) << "told again within the spell";
        EXPECT_FALSE(again.shortage_ended);
    }
    // Room for one again: granted, but connections at the cap would begin
    // and end a spell each time, so the spell goes on.
    held.pop_back();
    auto at_cap = budget->take(1);
    ASSERT_TRUE(at_cap.share);
    EXPECT_FALSE(at_cap.shortage_ended);
    held.push_back(std::move(*at_cap.share));
    at_cap.share.reset();
    EXPECT_FALSE(budget->take(1).shortage_began);
    // A quarter given back: the next grant ends the spell, once.
    for (int i = 0; i < 3; ++i) held.pop_back();
    auto after = budget->take(1);
    ASSERT_TRUE(after.share);
    EXPECT_TRUE(after.shortage_ended);
    EXPECT_FALSE(budget->take(1).shortage_ended);
    auto next_spell = budget->take(3);
    EXPECT_FALSE(next_spell.share);
    EXPECT_TRUE(next_spell.shortage_began) << "a new spell is told again";
}

TEST(DescriptorBudget, ThreadsTakingAtOnceNeverHoldMoreThanTheCapacity) {
    constexpr std::size_t kCapacity = 3;
    auto budget = DescriptorBudget::create(kCapacity);
    std::atomic<std::size_t> holding{0};
    std::atomic<bool> over{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto grant = budget->take(1);
                if (!grant.share) continue;
                if (holding.fetch_add(1) + 1 > kCapacity) over = true;
                holding.fetch_sub(1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(over.load());
    EXPECT_EQ(budget->in_use(), 0u);
}

}  // namespace
}  // namespace corvanta::base

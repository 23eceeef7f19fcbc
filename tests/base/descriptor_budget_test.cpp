// The connections' share of the descriptor limit: what is kept back, the
// accounting of shares, and one notice per spell of shortage.
#include "base/descriptor_budget.hpp"

#include <atomic>
#include <limits>
#include <optional>
#include <string>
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

// The fair share, with the figures of a limit of 1,024: a capacity of 896,
// a headroom of 112, a floor of 28.
TEST(DescriptorBudget, AnOwnerIsJudgedByItsFairShareAndTheHeadroom) {
    using V = DescriptorBudget::Verdict;
    constexpr std::size_t C = 896;
    ASSERT_EQ(DescriptorBudget::headroom(C), 112u);
    ASSERT_EQ(DescriptorBudget::floor_share(C), 28u);
    const struct {
        const char* what;
        std::size_t used, held, owners;
        V verdict;
    } cases[] = {
        {"anyone while half is free", 447, 447, 1, V::granted},
        {"one owner alone up to the capacity less the headroom", 783, 783, 1, V::granted},
        {"but no further, however idle the rest", 784, 784, 1, V::over_share},
        {"a newcomer beside it, into the headroom", 784, 0, 2, V::granted},
        {"newcomers in the headroom up to the floor", 850, 27, 3, V::granted},
        {"not past it", 850, 28, 3, V::short_of_room},
        {"the hog with another owner holding: half of the rest", 600, 392, 2, V::over_share},
        {"the other one below its half", 600, 208, 2, V::granted},
        {"an even split among many owners", 500, 112, 7, V::over_share},
        {"never below the floor, however many owners", 500, 27, 100, V::granted},
        {"the capacity is never passed", 896, 0, 2, V::short_of_room},
        {"below half, a share means nothing", 400, 400, 5, V::granted},
    };
    for (const auto& c : cases) {
        DescriptorBudget::Load load;
        load.capacity = C;
        load.used = c.used;
        load.held = c.held;
        load.owners = c.owners;
        EXPECT_EQ(DescriptorBudget::judge(load), c.verdict) << c.what;
    }
}

constexpr DescriptorBudget::Owner kHog = 65534;
constexpr DescriptorBudget::Owner kRoot = 0;
constexpr DescriptorBudget::Owner kOther = 1000;

// Takes and charges one connection of `owner`; nothing when refused.
std::optional<DescriptorBudget::Share> connect(DescriptorBudget& budget, DescriptorBudget::Owner owner,
                                               DescriptorBudget::Claim* claim = nullptr) {
    auto grant = budget.take(1);
    if (!grant.share) return std::nullopt;
    const auto c = grant.share->claim(owner);
    if (claim) *claim = c;
    if (c.verdict != DescriptorBudget::Verdict::granted) return std::nullopt;
    return std::move(grant.share);
}

// One owner that holds connections without end cannot refuse the others'
// (the fault: with the whole budget its own, every other account's new
// connection was refused), nor regain room it is over its share in.
TEST(DescriptorBudget, AHogLeavesRoomForOthersAndStopsGrowingOnceTheyHoldAny) {
    auto budget = DescriptorBudget::create(64);  // headroom 8, floor 2
    std::vector<DescriptorBudget::Share> hog, root, other;
    while (auto s = connect(*budget, kHog)) hog.push_back(std::move(*s));
    EXPECT_EQ(hog.size(), 56u) << "alone, all but the headroom";
    DescriptorBudget::Claim refused;
    EXPECT_FALSE(connect(*budget, kHog, &refused));
    EXPECT_EQ(refused.verdict, DescriptorBudget::Verdict::over_share);
    EXPECT_EQ(refused.held, 56u);
    EXPECT_EQ(refused.share, 56u);
    EXPECT_EQ(budget->in_use(), 56u) << "a refused claim gives its take back";

    for (int i = 0; i < 2; ++i) root.push_back(std::move(*connect(*budget, kRoot)));
    for (int i = 0; i < 2; ++i) other.push_back(std::move(*connect(*budget, kOther)));
    EXPECT_FALSE(connect(*budget, kRoot)) << "the headroom keeps room for the next newcomer";
    EXPECT_EQ(budget->held_by(kRoot), 2u);

    // The hog's connections end one by one: the room goes to the others,
    // not back to the hog, until it is down to its share.
    for (int i = 0; i < 20; ++i) {
        hog.pop_back();
        EXPECT_FALSE(connect(*budget, kHog)) << i;
        if (auto s = connect(*budget, kRoot)) root.push_back(std::move(*s));
    }
    EXPECT_EQ(budget->held_by(kHog), 36u);
    EXPECT_GT(budget->held_by(kRoot), 2u);
    // Once all let go, everyone gets in at once.
    hog.clear();
    root.clear();
    other.clear();
    EXPECT_EQ(budget->in_use(), 0u);
    for (auto owner : {kHog, kRoot, kOther}) EXPECT_TRUE(connect(*budget, owner)) << owner;
}

// Half-closed connections hold their descriptors until their limit runs
// out, minutes after their application let go: they are closed, oldest
// first, before a connection is refused.
TEST(DescriptorBudget, HalfClosedSharesAreTakenBackOldestFirstBeforeARefusal) {
    auto budget = DescriptorBudget::create(64);
    std::vector<std::optional<DescriptorBudget::Share>> hog;
    while (auto s = connect(*budget, kHog)) hog.push_back(std::move(s));
    ASSERT_EQ(hog.size(), 56u);
    std::vector<int> closed;
    for (int i = 0; i < 56; ++i) hog[i]->reclaimable([&closed, i] { closed.push_back(i); });
    EXPECT_TRUE(closed.empty());

    // The hog over its share: its own oldest goes, and it gets one.
    DescriptorBudget::Claim claim;
    auto again = connect(*budget, kHog, &claim);
    ASSERT_TRUE(again);
    EXPECT_EQ(claim.reclaimed, 1u);
    EXPECT_EQ(closed, std::vector<int>{0});
    EXPECT_EQ(budget->held_by(kHog), 56u);

    // Room short for others (the headroom full): the hog's go.
    std::vector<DescriptorBudget::Share> others;
    for (DescriptorBudget::Owner o = 1; o <= 8; ++o) others.push_back(std::move(*connect(*budget, 100 + o)));
    EXPECT_EQ(budget->in_use(), 64u);
    EXPECT_EQ(closed.size(), 1u) << "nothing closed while there was room";
    auto late = connect(*budget, 200);
    ASSERT_TRUE(late);
    EXPECT_EQ(closed, (std::vector<int>{0, 1}));

    // A connection that goes takes its reclaimable share out of the lists;
    // one taken back gives nothing back twice.
    hog[2].reset();  // 2 and 3 end by themselves
    hog[3].reset();
    const std::size_t before = budget->in_use();
    hog[0].reset();  // already taken back
    EXPECT_EQ(budget->in_use(), before);
    auto grant = budget->take(1);
    ASSERT_TRUE(grant.share);
    EXPECT_EQ(grant.reclaimed, 0u);
    EXPECT_EQ(closed, (std::vector<int>{0, 1}));
}

// A relay's owner gives way: full, each of its new connections replaces its
// oldest (also one half-closed, counted once); an account short of room
// takes room from it while it holds more than its fair share, at the take
// and at the claim; it never takes the account's room.
TEST(DescriptorBudget, AnOwnerThatGivesWayReplacesItsOldestAndYieldsToOthers) {
    constexpr DescriptorBudget::Owner kRelay = 3;
    constexpr DescriptorBudget::Owner kAccount = 1000;
    auto budget = DescriptorBudget::create(8);  // headroom 1, floor 1
    std::vector<int> ended;
    std::vector<std::optional<DescriptorBudget::Share>> relayed;
    const auto relay = [&](int id) {
        auto grant = budget->take(1);
        if (!grant.share) return DescriptorBudget::Claim{DescriptorBudget::Verdict::short_of_room};
        const auto claim = grant.share->claim(kRelay, [&ended, id] { ended.push_back(id); });
        if (claim.verdict == DescriptorBudget::Verdict::granted) relayed.push_back(std::move(grant.share));
        return claim;
    };
    for (int id = 0; id < 7; ++id) ASSERT_EQ(relay(id).verdict, DescriptorBudget::Verdict::granted);
    relayed[0]->reclaimable([&ended] { ended.push_back(100); });
    const auto eighth = relay(7);
    EXPECT_EQ(eighth.verdict, DescriptorBudget::Verdict::granted);
    EXPECT_EQ(eighth.replaced, 1u);
    EXPECT_EQ(ended, std::vector<int>{0}) << "its oldest, by the close it was charged with";
    EXPECT_EQ(budget->held_by(kRelay), 7u);
    relayed[0].reset();  // replaced already: gives nothing back twice
    EXPECT_EQ(budget->in_use(), 7u);

    // An account: within the headroom's floor, then at a full budget.
    std::vector<DescriptorBudget::Share> own;
    own.push_back(std::move(*connect(*budget, kAccount)));
    EXPECT_EQ(ended.size(), 1u);
    DescriptorBudget::Claim claim;
    auto second = budget->take(1);
    ASSERT_TRUE(second.share) << "the relay over its share makes room at the take";
    EXPECT_EQ(second.replaced, 1u);
    claim = second.share->claim(kAccount);
    EXPECT_EQ(claim.verdict, DescriptorBudget::Verdict::granted);
    EXPECT_EQ(claim.replaced, 1u) << "and for the headroom at the claim";
    own.push_back(std::move(*second.share));
    EXPECT_EQ(ended, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(budget->held_by(kRelay), 5u);
    EXPECT_EQ(budget->held_by(kAccount), 2u);

    // The relay over its share now replaces its own, never the account's.
    const auto more = relay(8);
    EXPECT_EQ(more.verdict, DescriptorBudget::Verdict::granted);
    EXPECT_EQ(ended, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(budget->held_by(kAccount), 2u);
    relayed.clear();
    own.clear();
    EXPECT_EQ(budget->in_use(), 0u);
    EXPECT_EQ(budget->held_by(kRelay), 0u);
}

// A take that finds no room at all closes half-closed connections too, and
// a budget with none left refuses.
TEST(DescriptorBudget, ATakeAtTheCapacityReclaimsOrIsRefused) {
    auto budget = DescriptorBudget::create(4);
    std::vector<DescriptorBudget::Share> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::move(*budget->take(1).share));
    int closed = 0;
    held[1].reclaimable([&closed] { ++closed; });
    held[1].reclaimable([&closed] { closed += 100; });  // once
    auto grant = budget->take(1);
    ASSERT_TRUE(grant.share);
    EXPECT_EQ(grant.reclaimed, 1u);
    EXPECT_EQ(closed, 1);
    auto refused = budget->take(1);
    EXPECT_FALSE(refused.share);
    EXPECT_TRUE(refused.shortage_began);
}

// Another account's load must not end an owner's connections while the
// asking owner, or one over its share, has any of its own to give: for
// want of room the asker's own go first, then the hog's, then anyone's.
TEST(DescriptorBudget, ForWantOfRoomTheAskersOwnGoFirstThenTheHogsThenAnyones) {
    auto budget = DescriptorBudget::create(64);  // headroom 8, floor 2
    std::vector<DescriptorBudget::Share> root, other, hog;
    for (int i = 0; i < 2; ++i) root.push_back(std::move(*connect(*budget, kRoot)));
    for (int i = 0; i < 2; ++i) other.push_back(std::move(*connect(*budget, kOther)));
    while (auto s = connect(*budget, kHog)) hog.push_back(std::move(*s));
    ASSERT_EQ(hog.size(), 28u) << "up to half, then its fair share of a third";
    std::vector<std::string> closed;
    auto mark = [&closed](DescriptorBudget::Share& share, std::string name) {
        share.reclaimable([&closed, name] { closed.push_back(name); });
    };
    // The longest reclaimable first.
    mark(other[0], "other");
    mark(hog[0], "hog 0");
    mark(hog[1], "hog 1");
    mark(root[0], "root");
    std::vector<DescriptorBudget::Share> arriving;  // owners not known yet
    auto fill = [&] {
        while (budget->in_use() < 64) arriving.push_back(std::move(*budget->take(1).share));
    };
    fill();
    // A connection whose owner is not known: the hog's, though another's is older.
    auto a = budget->take(1);
    ASSERT_TRUE(a.share);
    EXPECT_EQ(closed, (std::vector<std::string>{"hog 0"}));
    // Root past the floor in the headroom: its own, though the latest.
    EXPECT_EQ(arriving[0].claim(kRoot).verdict, DescriptorBudget::Verdict::granted);
    EXPECT_EQ(closed, (std::vector<std::string>{"hog 0", "root"}));
    fill();
    auto b = budget->take(1);
    EXPECT_EQ(closed, (std::vector<std::string>{"hog 0", "root", "hog 1"}));
    // With the hog's all gone: anyone's.
    auto c = budget->take(1);
    EXPECT_EQ(closed, (std::vector<std::string>{"hog 0", "root", "hog 1", "other"}));
    ASSERT_TRUE(b.share && c.share);
}

// Where the relays' line meets the half-closed lists. For want of room a
// relay over its fair share gives up its oldest before an account that is
// not over its own loses an idle connection. A relay's share that is in
// both is taken back once, by one close, whichever way it goes: replaced
// while busy again, or reclaimed while idle (it then leaves the line).
TEST(DescriptorBudget, ARelayOverItsShareGivesWayBeforeAnAccountsIdleOnesAndEachShareGoesOnce) {
    constexpr DescriptorBudget::Owner kRelay = 3;
    auto budget = DescriptorBudget::create(8);  // headroom 1, floor 1
    std::vector<std::string> ended;
    std::vector<std::optional<DescriptorBudget::Share>> relayed;
    const auto relay = [&](int id) {
        auto grant = budget->take(1);
        ASSERT_TRUE(grant.share);
        const auto end = [&ended, id] { ended.push_back("relay " + std::to_string(id)); };
        ASSERT_EQ(grant.share->claim(kRelay, end).verdict, DescriptorBudget::Verdict::granted);
        relayed.push_back(std::move(grant.share));
    };
    for (int id = 0; id < 4; ++id) relay(id);
    std::vector<DescriptorBudget::Share> other, arriving;
    for (int i = 0; i < 2; ++i) other.push_back(std::move(*connect(*budget, kOther)));
    other[0].reclaimable([&ended] { ended.push_back("other idle"); });
    relayed[1]->reclaimable([&ended] { ended.push_back("relay 1 idle"); });
    relayed[1]->not_reclaimable();
    while (budget->in_use() < 8) arriving.push_back(std::move(*budget->take(1).share));

    // Owners not known yet: the relay holds 4, past a fair share of 2.
    for (int i = 0; i < 2; ++i) {
        auto grant = budget->take(1);
        ASSERT_TRUE(grant.share);
        EXPECT_EQ(grant.replaced, 1u);
        arriving.push_back(std::move(*grant.share));
    }
    EXPECT_EQ(ended, (std::vector<std::string>{"relay 0", "relay 1"})) << "the busy one by its line's close";
    relayed[1]->reclaimable([&ended] { ended.push_back("relay 1 again"); });
    relayed[0].reset();
    relayed[1].reset();
    EXPECT_EQ(budget->in_use(), 8u) << "nothing given back twice";
    EXPECT_EQ(budget->held_by(kRelay), 2u);

    // At its fair share the relay keeps the rest; then anyone's idle go,
    // its own too, which leave its line.
    relayed[2]->reclaimable([&ended] { ended.push_back("relay 2 idle"); });
    for (int i = 0; i < 2; ++i) {
        auto grant = budget->take(1);
        ASSERT_TRUE(grant.share);
        EXPECT_EQ(grant.reclaimed, 1u);
        arriving.push_back(std::move(*grant.share));
    }
    EXPECT_EQ(ended, (std::vector<std::string>{"relay 0", "relay 1", "other idle", "relay 2 idle"}));
    relayed[2].reset();
    EXPECT_EQ(budget->in_use(), 8u);
    arriving.clear();
    other.clear();
    EXPECT_EQ(budget->in_use(), 1u);
    // The relay alone, full: its new one replaces the oldest still in line.
    for (int id = 4; id < 10; ++id) relay(id);
    EXPECT_EQ(ended.size(), 4u);
    relay(10);
    EXPECT_EQ(ended.back(), "relay 3");
    relayed.clear();
    EXPECT_EQ(budget->in_use(), 0u);
}

// Nothing is ended for a connection that is refused all the same.
TEST(DescriptorBudget, NoShareIsTakenBackForAConnectionRefusedAnyway) {
    auto budget = DescriptorBudget::create(64);
    std::vector<DescriptorBudget::Share> root, hog;
    for (int i = 0; i < 2; ++i) root.push_back(std::move(*connect(*budget, kRoot)));
    while (auto s = connect(*budget, kHog)) hog.push_back(std::move(*s));
    int closed = 0;
    hog[0].reclaimable([&closed] { ++closed; });
    std::vector<DescriptorBudget::Share> arriving;
    while (budget->in_use() < 64) arriving.push_back(std::move(*budget->take(1).share));
    // Root at the floor, in the headroom: one taken back is not enough.
    const auto claim = arriving[0].claim(kRoot);
    EXPECT_EQ(claim.verdict, DescriptorBudget::Verdict::short_of_room);
    EXPECT_EQ(claim.reclaimed, 0u);
    // Two at once where one is reclaimable.
    EXPECT_FALSE(budget->take(2).share);
    EXPECT_EQ(closed, 0);

    // Nor a relay's, when what it holds past its fair share is too little.
    auto small = DescriptorBudget::create(8);  // a newcomer's fair share beside the relay: 3
    std::vector<DescriptorBudget::Share> relayed, filler;
    for (int i = 0; i < 4; ++i) {
        auto grant = small->take(1);
        ASSERT_EQ(grant.share->claim(3, [&closed] { ++closed; }).verdict, DescriptorBudget::Verdict::granted);
        relayed.push_back(std::move(*grant.share));
    }
    while (small->in_use() < 8) filler.push_back(std::move(*small->take(1).share));
    EXPECT_FALSE(small->take(2).share);
    EXPECT_EQ(closed, 0);
    EXPECT_TRUE(small->take(1).share) << "room for one it may give";
    EXPECT_EQ(closed, 1);
}

// A half-closed connection whose open direction moves again is not taken
// back; idle once more, it comes after those idle longer.
TEST(DescriptorBudget, AShareBusyAgainIsNotTakenBackAndGoesLastWhenIdleAgain) {
    auto budget = DescriptorBudget::create(4);
    std::vector<DescriptorBudget::Share> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::move(*budget->take(1).share));
    std::vector<int> closed;
    held[0].reclaimable([&closed] { closed.push_back(0); });
    held[0].not_reclaimable();
    EXPECT_FALSE(budget->take(1).share) << "a busy one is taken back";
    held[0].reclaimable([&closed] { closed.push_back(10); });
    held[1].reclaimable([&closed] { closed.push_back(1); });
    held[0].not_reclaimable();
    held[0].reclaimable([&closed] { closed.push_back(20); });
    auto first = budget->take(1);
    auto second = budget->take(1);
    ASSERT_TRUE(first.share && second.share);
    EXPECT_EQ(closed, (std::vector<int>{1, 20})) << "the close given last runs, after the one idle longer";
    held[0].not_reclaimable();  // taken back already: nothing changes
    EXPECT_EQ(budget->in_use(), 4u);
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

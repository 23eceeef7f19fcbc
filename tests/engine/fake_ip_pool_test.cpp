#include "engine/fake_ip_pool.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "base/descriptor_budget.hpp"
#include "base/log_limit.hpp"
#include "engine/flow_admission.hpp"
#include "proto/dns_message.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace corvanta::engine {
namespace {

using base::Ipv4Addr;
using Bytes = std::vector<std::uint8_t>;
using Owner = FakeIpPool::Owner;

constexpr int kPool = 65000;
constexpr auto kSecond = std::chrono::seconds(1);
constexpr auto kMinute = std::chrono::minutes(1);

// Owners of the tests' own names, apart from those of floods.
constexpr Owner kVictim = 1;
constexpr Owner kNewcomer = 2;
// Names of a flood: "<prefix><i>.example" for i in [from, to), asked by a
// new owner every 1,000 names from `first` on (name i by first + i / 1000).
// None of them claims as much as the floor of its fair share: the whole
// pool is theirs to fill.
void flood(FakeIpPool& pool, const std::string& prefix, int from, int to, Owner first) {
    for (int i = from; i < to; ++i)
        ASSERT_TRUE(pool.allocate(first + Owner(i / 1000), prefix + std::to_string(i) + ".example")) << i;
}
// First owners of floods: 1,000 apart, more than a flood of the pool's size
// takes.
constexpr Owner kFloodA = 1000;
constexpr Owner kFloodB = 2000;

TEST(FakeIpPool, FirstAddressAndNormalisedNames) {
    FakeIpPool pool;
    EXPECT_EQ(pool.allocate("WWW.Example.COM."), Ipv4Addr(198, 18, 0, 2));
    EXPECT_EQ(pool.allocate("www.example.com"), Ipv4Addr(198, 18, 0, 2));
    EXPECT_EQ(pool.allocate("www.example.com.."), Ipv4Addr(198, 18, 0, 2));
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 2)), "www.example.com");
    EXPECT_EQ(pool.allocate("ÄPFEL.example"), Ipv4Addr(198, 18, 0, 3));
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 3)), "äpfel.example");
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 4)), std::nullopt);
    EXPECT_EQ(pool.len(), 2u);
}

TEST(FakeIpPool, WrapAroundReusesAddressesAndDropsTheOldMapping) {
    testing::FakeClock clock;
    FakeIpPool pool(clock.fn());
    EXPECT_EQ(pool.allocate(kVictim, "first.example"), Ipv4Addr(198, 18, 0, 2));
    flood(pool, "d", 2, kPool, kFloodA);
    EXPECT_EQ(pool.allocate(kNewcomer, "d65000.example"), Ipv4Addr(198, 18, 0, 1));  // n = 65,000
    EXPECT_EQ(pool.len(), 65000u);
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 253, 232)), "d64999.example");  // the last of the range

    clock.now += FakeIpPool::kReuseAfter;
    EXPECT_EQ(pool.allocate(kNewcomer, "newest.example"), Ipv4Addr(198, 18, 0, 2));  // n = 65,001
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 2)), "newest.example");
    EXPECT_EQ(pool.len(), 65000u);
    // The first domain no longer owns 198.18.0.2: it gets a fresh address.
    auto again = pool.allocate(kVictim, "first.example");
    ASSERT_EQ(again, Ipv4Addr(198, 18, 0, 3));
    EXPECT_EQ(pool.lookup(*again), "first.example");
    EXPECT_EQ(pool.allocate(kNewcomer, "newest.example"), Ipv4Addr(198, 18, 0, 2));
}

TEST(FakeIpPool, ClearKeepsTheCounter) {
    FakeIpPool pool;
    pool.allocate("a.example");
    pool.allocate("b.example");
    pool.clear();
    EXPECT_EQ(pool.len(), 0u);
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 2)), std::nullopt);
    EXPECT_EQ(pool.allocate("a.example"), Ipv4Addr(198, 18, 0, 4));
}


// The fault: an address handed out seconds before, held by no connection
// yet, went to the attacker's name once a flood had cycled the pool, and
// the victim's next connection reached the attacker. Within 10 minutes of
// its last use an address keeps its name whatever is asked; a flood then
// gets nothing, and its queries a server failure, logged in a few lines.
TEST(FakeIpPoolReuse, AnAddressUsedInTheLast10MinutesIsNeverGivenToAnotherName) {
    testing::LogCapture logs;
    testing::FakeClock clock;
    FakeIpPool pool(clock.fn());
    const Ipv4Addr victim = *pool.allocate(kVictim, "victim.example");
    clock.now += kSecond;
    flood(pool, "a", 1, kPool, kFloodA);  // every address never handed out
    EXPECT_EQ(pool.allocate(kNewcomer, "one-more.example"), std::nullopt);
    for (int i = 0; i < 200; ++i) {
        const Bytes query = *proto::build_dns_query("b" + std::to_string(i) + ".example", std::uint16_t(i));
        EXPECT_EQ(pool.answer_dns_query(kNewcomer, query), proto::build_dns_server_failure(query)) << i;
    }
    EXPECT_EQ(pool.lookup(victim), "victim.example");
    EXPECT_EQ(pool.len(), std::size_t(kPool)) << "a refused name leaves nothing behind";
    std::vector<std::string> warnings;
    for (const auto& r : logs.records("corvanta_core::fake_ip"))
        if (r.level == spdlog::level::warn) warnings.push_back(r.text);
    ASSERT_FALSE(warnings.empty());
    EXPECT_LE(warnings.size(), base::log::LogLimit::kLines);
    EXPECT_EQ(warnings[0], "Fake-IP 地址均被活动连接占用或在 10 分钟内分配过，无法为 [b0.example] 分配地址，已回复 SERVFAIL");

    // Just short of 10 minutes after its answer, still the victim's; at 10
    // minutes, the address used least recently goes first: the victim's.
    clock.now += FakeIpPool::kReuseAfter - kSecond - std::chrono::nanoseconds(1);
    EXPECT_EQ(pool.allocate(kNewcomer, "next.example"), std::nullopt);
    clock.now += std::chrono::nanoseconds(1);
    EXPECT_EQ(pool.allocate(kNewcomer, "next.example"), victim);
    EXPECT_EQ(pool.lookup(victim), "next.example");
    EXPECT_NE(pool.allocate(kVictim, "victim.example"), victim) << "the old name lost its mapping";
}

// Once its time is out, a flood takes every other address before the one
// a name got or asked for last: a victim's address keeps its name through
// 64,999 new names after its last query, and goes first after that.
TEST(FakeIpPoolReuse, TheLeastRecentlyUsedGoesOnlyWhenNoOtherIsFree) {
    testing::FakeClock clock;
    FakeIpPool pool(clock.fn());
    const Ipv4Addr victim = *pool.allocate(kVictim, "victim.example");
    flood(pool, "a", 1, kPool, kFloodA);  // every other address, once
    clock.now += FakeIpPool::kReuseAfter;
    EXPECT_EQ(pool.lookup(victim), "victim.example");
    EXPECT_EQ(pool.allocate(kVictim, "victim.example"), victim);  // asked again: used now

    flood(pool, "b", 0, kPool - 1, kFloodB);  // all but the victim's, again
    EXPECT_EQ(pool.lookup(victim), "victim.example");
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 3)), "b0.example") << "the least recently used went first";
    EXPECT_EQ(pool.len(), std::size_t(kPool));

    clock.now += FakeIpPool::kReuseAfter;
    const Ipv4Addr next = *pool.allocate(kNewcomer, "next.example");
    EXPECT_EQ(next, victim) << "now the victim's is the least recently used";
    EXPECT_EQ(pool.lookup(victim), "next.example");
    EXPECT_NE(pool.allocate(kVictim, "victim.example"), victim) << "the old name lost its mapping";
}

// A live connection's address keeps its name through any flood, however
// long; when every address is held a new name gets none (and its query a
// server failure), until a connection ends and its address's time is out.
TEST(FakeIpPoolReuse, AHeldAddressIsNeverGivenToAnotherName) {
    testing::FakeClock clock;
    FakeIpPool pool(clock.fn());
    const Ipv4Addr victim = *pool.allocate(kVictim, "victim.example");
    auto held = pool.lookup_and_hold(victim);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->domain, "victim.example");
    for (int round = 0; round < 3; ++round) {
        clock.now += FakeIpPool::kReuseAfter;
        flood(pool, "a" + std::to_string(round) + "-", 0, kPool - 1, kFloodA + Owner(round) * 1000);
        EXPECT_EQ(pool.lookup(victim), "victim.example") << round;
    }
    EXPECT_EQ(pool.allocate(kVictim, "victim.example"), victim);

    std::vector<FakeIpHold> holds;
    for (std::uint32_t i = 0; i < std::uint32_t(kPool); ++i) {
        if (auto h = pool.lookup_and_hold(Ipv4Addr::from_u32(Ipv4Addr(198, 18, 0, 1).to_u32() + i)))
            holds.push_back(std::move(h->hold));
    }
    ASSERT_EQ(holds.size(), std::size_t(kPool));
    clock.now += FakeIpPool::kReuseAfter;
    EXPECT_EQ(pool.allocate(kNewcomer, "one-too-many.example"), std::nullopt);
    const Bytes query = *proto::build_dns_query("one-too-many.example", 0x4321);
    EXPECT_EQ(pool.answer_dns_query(kNewcomer, query), proto::build_dns_server_failure(query));
    EXPECT_EQ(pool.allocate(kVictim, "victim.example"), victim) << "a known name keeps its address";

    holds[7] = FakeIpHold();  // its connection ends: a use
    EXPECT_EQ(pool.allocate(kNewcomer, "one-too-many.example"), std::nullopt);
    clock.now += FakeIpPool::kReuseAfter;
    EXPECT_EQ(pool.allocate(kNewcomer, "one-too-many.example"), Ipv4Addr(198, 18, 0, 8));
    holds.clear();
    held.reset();
    EXPECT_EQ(pool.lookup(victim), "victim.example");
}

// A clear forgets every name, but not when an address was used: one held
// by a connection, or used within 10 minutes, goes to no other name before
// its time, and a free address goes before any name's.
TEST(FakeIpPoolReuse, AClearForgetsNamesButNotWhenAnAddressWasUsed) {
    testing::FakeClock clock;
    FakeIpPool pool(clock.fn());
    const Ipv4Addr a = *pool.allocate(kVictim, "a.example");
    const Ipv4Addr b = *pool.allocate(kVictim, "b.example");
    auto held = pool.lookup_and_hold(a);
    ASSERT_TRUE(held);
    pool.clear();
    EXPECT_EQ(pool.lookup(a), std::nullopt);
    EXPECT_EQ(pool.lookup(b), std::nullopt);
    EXPECT_FALSE(pool.lookup_and_hold(a));
    flood(pool, "c", 0, kPool - 2, kFloodA);  // the addresses never handed out
    for (const auto& [owner, name] : {std::pair{kFloodA, "c0.example"}, std::pair{kNewcomer, "c65000.example"}}) {
        const auto got = pool.allocate(owner, name);
        EXPECT_NE(got, a) << name;
        EXPECT_NE(got, b) << name;
    }
    EXPECT_EQ(pool.lookup(a), std::nullopt);

    clock.now += FakeIpPool::kReuseAfter;
    EXPECT_EQ(pool.allocate(kNewcomer, "after-b.example"), b) << "a free address before any name's";
    held.reset();
    EXPECT_EQ(pool.lookup(a), std::nullopt);
    EXPECT_NE(pool.allocate(kNewcomer, "after-a.example"), a) << "its connection just ended";
    clock.now += FakeIpPool::kReuseAfter;
    EXPECT_EQ(pool.allocate(kNewcomer, "later.example"), a);
}

TEST(FakeIpPoolReuse, HoldsOnlyForAddressesThePoolMaps) {
    FakeIpPool pool;
    EXPECT_FALSE(pool.lookup_and_hold(Ipv4Addr(198, 18, 0, 2))) << "nothing allocated yet";
    ASSERT_EQ(pool.allocate("x.example"), Ipv4Addr(198, 18, 0, 2));
    for (const Ipv4Addr outside : {Ipv4Addr(198, 18, 0, 0), Ipv4Addr(198, 18, 253, 233), Ipv4Addr(198, 19, 0, 2),
                                   Ipv4Addr(10, 0, 0, 2)})
        EXPECT_FALSE(pool.lookup_and_hold(outside)) << outside.to_string();
    EXPECT_FALSE(pool.lookup_and_hold(Ipv4Addr(198, 18, 0, 3)));
    FakeIpHold moved;
    {
        auto held = pool.lookup_and_hold(Ipv4Addr(198, 18, 0, 2));
        ASSERT_TRUE(held);
        moved = std::move(held->hold);
    }
    EXPECT_TRUE(moved);
}

// Asks the pool on the owners' behalf and keeps, for every address, whose
// name got it last and when: no address may go to another owner's name
// within 10 minutes of its last hand-out (the tests below hold no
// connections).
class Ledger {
public:
    Ledger(FakeIpPool& pool, const testing::FakeClock& clock) : pool_(pool), clock_(clock), last_(kPool) {}

    std::optional<Ipv4Addr> ask(Owner owner, const std::string& name) {
        const auto got = pool_.allocate(owner, name);
        if (!got) return got;
        Given& last = last_[got->to_u32() - Ipv4Addr(198, 18, 0, 1).to_u32()];
        if (last.owner && *last.owner != owner && clock_.now - last.at < FakeIpPool::kReuseAfter && broken_++ == 0)
            ADD_FAILURE() << got->to_string() << " went to " << name << " of owner " << owner << " "
                          << std::chrono::duration_cast<std::chrono::seconds>(clock_.now - last.at).count()
                          << " s after owner " << *last.owner << " got it";
        last = Given{owner, clock_.now};
        return got;
    }
    // Hand-outs that broke the promise.
    int broken() const { return broken_; }

private:
    struct Given {
        std::optional<Owner> owner;
        std::chrono::steady_clock::time_point at;
    };
    FakeIpPool& pool_;
    const testing::FakeClock& clock_;
    std::vector<Given> last_;
    int broken_ = 0;
};

// How many of `owners` claim any address.
std::size_t claiming(const FakeIpPool& pool, std::initializer_list<Owner> owners) {
    std::size_t n = 0;
    for (const Owner o : owners) n += pool.claim_of(o) > 0 ? 1 : 0;
    return n;
}

// The fault: `nobody` asked for more names than the pool holds in half a
// second and asked its names again at 9 minutes; root's new names got
// server failures until 12.5 minutes later and beyond. Each flooder now
// keeps at most its fair share and recycles its own addresses, and the
// others' new names keep getting addresses, none of them one that another
// owner was given within 10 minutes.
TEST(FakeIpPoolShares, AFloodNeitherLocksOutNorPushesOutAnotherAccount) {
    constexpr Owner kFlooder = 10;  // and up
    const struct {
        const char* what;
        int flooders;
        bool again_at_9_minutes;
        // Every address was handed out before (to names now old).
        bool used_pool;
    } cases[] = {
        {"one account floods", 1, false, false},
        {"one account floods and asks its names again at 9 minutes, every address handed out before", 1, true,
         true},
        {"two accounts flood and ask again; two others still get addresses", 2, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FakeClock clock;
        FakeIpPool pool(clock.fn());
        Ledger ledger(pool, clock);
        if (c.used_pool) {
            for (int i = 0; i < kPool; ++i) ledger.ask(kFloodA + Owner(i / 1000), "old" + std::to_string(i));
            clock.now += FakeIpPool::kReuseAfter + kMinute;
        }
        const auto start = clock.now;
        const Ipv4Addr victim = *ledger.ask(kVictim, "victim.example");
        std::vector<Owner> flooders;
        for (int f = 0; f < c.flooders; ++f) flooders.push_back(kFlooder + Owner(f));
        const auto flood_all = [&] {
            for (const Owner f : flooders) {
                for (int i = 0; i < kPool + 1000; ++i)
                    ASSERT_TRUE(ledger.ask(f, "n" + std::to_string(i) + ".attacker.example")) << "its own recycled";
                const std::size_t owners = claiming(pool, {kVictim, kNewcomer, kFlooder, kFlooder + 1});
                EXPECT_EQ(pool.claim_of(f), base::DescriptorBudget::fair_share(kPool, owners))
                    << "a flooder keeps its share, no more";
            }
        };
        clock.now = start + kSecond;
        flood_all();
        if (c.again_at_9_minutes) {
            clock.now = start + 9 * kMinute;
            flood_all();
        }
        for (const auto at : {std::chrono::seconds(570), std::chrono::seconds(600), std::chrono::seconds(750)}) {
            clock.now = start + at;
            for (int k = 0; k < 5; ++k) {
                const std::string name = "new" + std::to_string(k) + "-" + std::to_string(at.count());
                EXPECT_TRUE(ledger.ask(kVictim, name)) << name << " of the victim at " << at.count() << " s";
                EXPECT_TRUE(ledger.ask(kNewcomer, name)) << name << " of a newcomer at " << at.count() << " s";
            }
            if (at < FakeIpPool::kReuseAfter) EXPECT_EQ(pool.lookup(victim), "victim.example");
        }
        EXPECT_EQ(ledger.broken(), 0);
    }
}

// An owner that may take no more recycles its own address used least
// recently (whose name loses its mapping), and says so in a few lines; it
// takes no other owner's, and once another owner comes its share shrinks.
TEST(FakeIpPoolShares, AnOwnerThatMayTakeNoMoreRecyclesItsOwnLeastRecentlyUsed) {
    testing::LogCapture logs;
    testing::FakeClock clock;
    FakeIpPool pool(clock.fn());
    proto::ProcessInfo user;
    user.uid = 1000;
    const Owner flooder = budget_owner(user);
    // Alone, it may take all but the headroom: 198.18.0.2 on.
    const auto share = base::DescriptorBudget::fair_share(kPool, 1);
    for (std::size_t i = 0; i < share; ++i)
        ASSERT_EQ(pool.allocate(flooder, "a" + std::to_string(i)), Ipv4Addr::from_u32(0xC6120002 + i)) << i;
    ASSERT_EQ(pool.allocate(flooder, "a0"), Ipv4Addr(198, 18, 0, 2));  // used again: now the most recent

    const Bytes query = *proto::build_dns_query("next.example", 7);
    const auto reply = pool.answer_dns_query(flooder, query);
    ASSERT_TRUE(reply);
    EXPECT_EQ(proto::parse_dns_answer(*reply, query)->address, Ipv4Addr(198, 18, 0, 3)) << "a1's, used least recently";
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 3)), "next.example");
    EXPECT_EQ(pool.allocate(flooder, "a1"), Ipv4Addr(198, 18, 0, 4)) << "a1 lost it, and takes a2's";
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 2)), "a0");
    EXPECT_EQ(pool.claim_of(flooder), share);
    EXPECT_TRUE(logs.contains("corvanta_core::fake_ip", spdlog::level::warn,
                              "Fake-IP 地址份额已用满: [用户 1000] 占用 56875 个地址 (份额 56875 个)，新域名 "
                              "[next.example] 复用其自身最久未用的地址"));

    // Another owner gets an address never handed out; the flooder's next
    // name shrinks its claim to its share of two at once.
    const Ipv4Addr first_free = Ipv4Addr::from_u32(0xC6120002 + share);
    EXPECT_EQ(pool.allocate(kNewcomer, "b.example"), first_free);
    ASSERT_TRUE(pool.allocate(flooder, "a2"));
    EXPECT_EQ(pool.claim_of(flooder), base::DescriptorBudget::fair_share(kPool, 2));
    // What it gave up stays out of the newcomer's reach for 10 minutes.
    for (int i = 0; i < 5000; ++i) {
        const auto got = pool.allocate(kNewcomer, "b" + std::to_string(i));
        ASSERT_TRUE(got) << i;
        ASSERT_GE(got->to_u32(), first_free.to_u32()) << i << ": one the flooder was given";
    }
}

// The wire format itself is tested with the DNS module; these check what the
// pool adds: allocation, the record in the log, and when it does neither.
TEST(DnsResponder, AQueryIsAnsweredFromThePoolAndLogged) {
    testing::LogCapture logs;
    FakeIpPool pool;
    Bytes query = *proto::build_dns_query("WWW.Example.COM", 0x1234);
    auto reply = pool.answer_dns_query(kVictim, query);
    ASSERT_TRUE(reply);
    auto answer = proto::parse_dns_answer(*reply, query);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->address, Ipv4Addr(198, 18, 0, 2));
    EXPECT_EQ(answer->ttl, 1u);
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 2)), "www.example.com");

    auto recs = logs.records("corvanta_core::fake_ip");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, spdlog::level::info);
    EXPECT_EQ(recs[0].text, "[Fake-IP DNS] 解析域名: [WWW.Example.COM] -> Fake-IP [198.18.0.2]");
}

// Any program may ask at any rate: every query of a flood is answered, but
// the flood is recorded in a few lines, and a name cannot forge a record.
TEST(DnsResponder, AFloodIsAnsweredInFullAndRecordedInAFewLines) {
    testing::LogCapture logs;
    FakeIpPool pool;
    const Bytes forged = *proto::build_dns_query("a\n2026-01-01T00:00:00.000000Z  INFO forged.example", 7);
    ASSERT_TRUE(pool.answer_dns_query(kVictim, forged));
    for (int i = 0; i < 500; ++i) {
        const Bytes query = *proto::build_dns_query("q" + std::to_string(i) + ".example", std::uint16_t(i));
        const auto reply = pool.answer_dns_query(kVictim, query);
        ASSERT_TRUE(reply && proto::parse_dns_answer(*reply, query)) << i;
    }
    EXPECT_EQ(pool.len(), 501u);
    const auto texts = logs.texts("corvanta_core::fake_ip");
    // (One spell's lines, unless the flood took several spells of 10 s.)
    ASSERT_GE(texts.size(), base::log::LogLimit::kLines);
    EXPECT_LT(texts.size(), 4 * base::log::LogLimit::kLines);
    EXPECT_EQ(texts[0], "[Fake-IP DNS] 解析域名: [a\\n2026-01-01T00:00:00.000000Z  INFO forged.example] -> "
                        "Fake-IP [198.18.0.2]");
}

// Only a query gets an address: a response never does (it is dropped, for
// two responders would answer each other without end), and another opcode
// than QUERY is not implemented.
TEST(DnsResponder, OnlyAQueryGetsAnAddress) {
    enum class Reply { address, dropped, not_implemented };
    using enum Reply;
    const Bytes query = *proto::build_dns_query("kind.example", 0x5151);
    // Byte 2 of the header: QR (0x80), the opcode (0x78), AA, TC, RD (0x01).
    const struct {
        const char* what;
        int flags;
        Reply reply;
    } cases[] = {
        {"a query", 0x01, address},
        {"a response", 0x81, dropped},
        {"a response to an UPDATE", 0x80 | 5 << 3, dropped},
        {"an UPDATE", 5 << 3, not_implemented},
        {"a NOTIFY", 4 << 3 | 0x01, not_implemented},
        {"an inverse query", 1 << 3, not_implemented},
        {"a status request", 2 << 3, not_implemented},
    };
    for (const auto& c : cases) {
        FakeIpPool pool;
        Bytes message = query;
        message[2] = std::uint8_t(c.flags);
        const auto reply = pool.answer_dns_query(kVictim, message);
        switch (c.reply) {
        case address:
            ASSERT_TRUE(reply) << c.what;
            EXPECT_EQ(proto::parse_dns_answer(*reply, message)->address, Ipv4Addr(198, 18, 0, 2)) << c.what;
            EXPECT_EQ(pool.len(), 1u) << c.what;
            continue;
        case dropped:
            EXPECT_FALSE(reply) << c.what;
            break;
        case not_implemented:
            ASSERT_TRUE(reply) << c.what;
            EXPECT_EQ(*reply, proto::build_dns_not_implemented(message)) << c.what;
            EXPECT_EQ(proto::dns_response_code(*reply), 4) << c.what;
            break;
        }
        EXPECT_EQ(pool.len(), 0u) << c.what << ": nothing allocated";
    }
}

TEST(DnsResponder, OtherTypesAndUnreadableQueriesAllocateNothing) {
    testing::LogCapture logs;
    FakeIpPool pool;
    Bytes aaaa = *proto::build_dns_query("example.com", 0x1234);
    aaaa[aaaa.size() - 3] = 28;
    auto reply = pool.answer_dns_query(kVictim, aaaa);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, proto::build_dns_empty_answer(aaaa));

    Bytes truncated(aaaa.begin(), aaaa.begin() + 11);
    EXPECT_FALSE(pool.answer_dns_query(kVictim, truncated));

    EXPECT_EQ(pool.len(), 0u);
    EXPECT_TRUE(logs.records("corvanta_core::fake_ip").empty());
}

}  // namespace
}  // namespace corvanta::engine

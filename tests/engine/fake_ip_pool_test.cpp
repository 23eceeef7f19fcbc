#include "engine/fake_ip_pool.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "base/log_limit.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "proto/dns_message.hpp"

namespace corvanta::engine {
namespace {

using base::Ipv4Addr;
using Bytes = std::vector<std::uint8_t>;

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
    EXPECT_EQ(pool.allocate("first.example"), Ipv4Addr(198, 18, 0, 2));
    for (int i = 2; i < 65000; ++i) pool.allocate("d" + std::to_string(i) + ".example");
    EXPECT_EQ(pool.allocate("d65000.example"), Ipv4Addr(198, 18, 0, 1));  // n = 65,000
    EXPECT_EQ(pool.len(), 65000u);
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 253, 232)), "d64999.example");  // the last of the range

    clock.now += FakeIpPool::kReuseAfter;
    EXPECT_EQ(pool.allocate("newest.example"), Ipv4Addr(198, 18, 0, 2));  // n = 65,001
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 2)), "newest.example");
    EXPECT_EQ(pool.len(), 65000u);
    // The first domain no longer owns 198.18.0.2: it gets a fresh address.
    auto again = pool.allocate("first.example");
    ASSERT_EQ(again, Ipv4Addr(198, 18, 0, 3));
    EXPECT_EQ(pool.lookup(*again), "first.example");
    EXPECT_EQ(pool.allocate("newest.example"), Ipv4Addr(198, 18, 0, 2));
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

// Names of a flood: "<prefix><i>.example" for i in [from, to).
void flood(FakeIpPool& pool, const std::string& prefix, int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(pool.allocate(prefix + std::to_string(i) + ".example")) << i;
}

constexpr int kPool = 65000;
constexpr auto kSecond = std::chrono::seconds(1);

// The fault: an address handed out seconds before, held by no connection
// yet, went to the attacker's name once a flood had cycled the pool, and
// the victim's next connection reached the attacker. Within 10 minutes of
// its last use an address keeps its name whatever is asked; a flood then
// gets nothing, and its queries a server failure, logged in a few lines.
TEST(FakeIpPoolReuse, AnAddressUsedInTheLast10MinutesIsNeverGivenToAnotherName) {
    testing::LogCapture logs;
    testing::FakeClock clock;
    FakeIpPool pool(clock.fn());
    const Ipv4Addr victim = *pool.allocate("victim.example");
    clock.now += kSecond;
    flood(pool, "a", 1, kPool);  // every address never handed out
    EXPECT_EQ(pool.allocate("one-more.example"), std::nullopt);
    for (int i = 0; i < 200; ++i) {
        const Bytes query = *proto::build_dns_query("b" + std::to_string(i) + ".example", std::uint16_t(i));
        EXPECT_EQ(pool.answer_dns_query(query), proto::build_dns_server_failure(query)) << i;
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
    EXPECT_EQ(pool.allocate("next.example"), std::nullopt);
    clock.now += std::chrono::nanoseconds(1);
    EXPECT_EQ(pool.allocate("next.example"), victim);
    EXPECT_EQ(pool.lookup(victim), "next.example");
    EXPECT_NE(pool.allocate("victim.example"), victim) << "the old name lost its mapping";
}

// Once its time is out, a flood takes every other address before the one
// a name got or asked for last: a victim's address keeps its name through
// 64,999 new names after its last query, and goes first after that.
TEST(FakeIpPoolReuse, TheLeastRecentlyUsedGoesOnlyWhenNoOtherIsFree) {
    testing::FakeClock clock;
    FakeIpPool pool(clock.fn());
    const Ipv4Addr victim = *pool.allocate("victim.example");
    flood(pool, "a", 1, kPool);  // every other address, once
    clock.now += FakeIpPool::kReuseAfter;
    EXPECT_EQ(pool.lookup(victim), "victim.example");
    EXPECT_EQ(pool.allocate("victim.example"), victim);  // asked again: used now

    flood(pool, "b", 0, kPool - 1);  // all but the victim's, again
    EXPECT_EQ(pool.lookup(victim), "victim.example");
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 3)), "b0.example") << "the least recently used went first";
    EXPECT_EQ(pool.len(), std::size_t(kPool));

    clock.now += FakeIpPool::kReuseAfter;
    const Ipv4Addr next = *pool.allocate("next.example");
    EXPECT_EQ(next, victim) << "now the victim's is the least recently used";
    EXPECT_EQ(pool.lookup(victim), "next.example");
    EXPECT_NE(pool.allocate("victim.example"), victim) << "the old name lost its mapping";
}

// A live connection's address keeps its name through any flood, however
// long; when every address is held a new name gets none (and its query a
// server failure), until a connection ends and its address's time is out.
TEST(FakeIpPoolReuse, AHeldAddressIsNeverGivenToAnotherName) {
    testing::FakeClock clock;
    FakeIpPool pool(clock.fn());
    const Ipv4Addr victim = *pool.allocate("victim.example");
    auto held = pool.lookup_and_hold(victim);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->domain, "victim.example");
    for (int round = 0; round < 3; ++round) {
        clock.now += FakeIpPool::kReuseAfter;
        flood(pool, "a" + std::to_string(round) + "-", 0, kPool - 1);
        EXPECT_EQ(pool.lookup(victim), "victim.example") << round;
    }
    EXPECT_EQ(pool.allocate("victim.example"), victim);

    std::vector<FakeIpHold> holds;
    for (std::uint32_t i = 0; i < std::uint32_t(kPool); ++i) {
        if (auto h = pool.lookup_and_hold(Ipv4Addr::from_u32(Ipv4Addr(198, 18, 0, 1).to_u32() + i)))
            holds.push_back(std::move(h->hold));
    }
    ASSERT_EQ(holds.size(), std::size_t(kPool));
    clock.now += FakeIpPool::kReuseAfter;
    EXPECT_EQ(pool.allocate("one-too-many.example"), std::nullopt);
    const Bytes query = *proto::build_dns_query("one-too-many.example", 0x4321);
    EXPECT_EQ(pool.answer_dns_query(query), proto::build_dns_server_failure(query));
    EXPECT_EQ(pool.allocate("victim.example"), victim) << "a known name keeps its address";

    holds[7] = FakeIpHold();  // its connection ends: a use
    EXPECT_EQ(pool.allocate("one-too-many.example"), std::nullopt);
    clock.now += FakeIpPool::kReuseAfter;
    EXPECT_EQ(pool.allocate("one-too-many.example"), Ipv4Addr(198, 18, 0, 8));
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
    const Ipv4Addr a = *pool.allocate("a.example");
    const Ipv4Addr b = *pool.allocate("b.example");
    auto held = pool.lookup_and_hold(a);
    ASSERT_TRUE(held);
    pool.clear();
    EXPECT_EQ(pool.lookup(a), std::nullopt);
    EXPECT_EQ(pool.lookup(b), std::nullopt);
    EXPECT_FALSE(pool.lookup_and_hold(a));
    flood(pool, "c", 0, kPool - 2);  // the addresses never handed out
    for (const char* name : {"c0.example", "c65000.example"}) {
        const auto got = pool.allocate(name);
        EXPECT_NE(got, a) << name;
        EXPECT_NE(got, b) << name;
    }
    EXPECT_EQ(pool.lookup(a), std::nullopt);

    clock.now += FakeIpPool::kReuseAfter;
    EXPECT_EQ(pool.allocate("after-b.example"), b) << "a free address before any name's";
    held.reset();
    EXPECT_EQ(pool.lookup(a), std::nullopt);
    EXPECT_NE(pool.allocate("after-a.example"), a) << "its connection just ended";
    clock.now += FakeIpPool::kReuseAfter;
    EXPECT_EQ(pool.allocate("later.example"), a);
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

// The wire format itself is tested with the DNS module; these check what the
// pool adds: allocation, the record in the log, and when it does neither.
TEST(DnsResponder, AQueryIsAnsweredFromThePoolAndLogged) {
    testing::LogCapture logs;
    FakeIpPool pool;
    Bytes query = *proto::build_dns_query("WWW.Example.COM", 0x1234);
    auto reply = pool.answer_dns_query(query);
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
    ASSERT_TRUE(pool.answer_dns_query(forged));
    for (int i = 0; i < 500; ++i) {
        const Bytes query = *proto::build_dns_query("q" + std::to_string(i) + ".example", std::uint16_t(i));
        const auto reply = pool.answer_dns_query(query);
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
        const auto reply = pool.answer_dns_query(message);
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
    auto reply = pool.answer_dns_query(aaaa);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, proto::build_dns_empty_answer(aaaa));

    Bytes truncated(aaaa.begin(), aaaa.begin() + 11);
    EXPECT_FALSE(pool.answer_dns_query(truncated));

    EXPECT_EQ(pool.len(), 0u);
    EXPECT_TRUE(logs.records("corvanta_core::fake_ip").empty());
}

}  // namespace
}  // namespace corvanta::engine

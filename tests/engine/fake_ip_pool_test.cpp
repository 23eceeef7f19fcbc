#include "engine/fake_ip_pool.hpp"

#include <gtest/gtest.h>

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
    FakeIpPool pool;
    EXPECT_EQ(pool.allocate("first.example"), Ipv4Addr(198, 18, 0, 2));
    for (int i = 2; i < 65000; ++i) pool.allocate("d" + std::to_string(i) + ".example");
    EXPECT_EQ(pool.allocate("d65000.example"), Ipv4Addr(198, 18, 0, 1));  // n = 65,000
    EXPECT_EQ(pool.len(), 65000u);
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 253, 232)), "d64999.example");  // the last of the range

    EXPECT_EQ(pool.allocate("newest.example"), Ipv4Addr(198, 18, 0, 2));  // n = 65,001
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 2)), "newest.example");
    EXPECT_EQ(pool.len(), 65000u);
    // The first domain no longer owns 198.18.0.2: it gets a fresh address.
    auto again = pool.allocate("first.example");
    EXPECT_EQ(again, Ipv4Addr(198, 18, 0, 3));
    EXPECT_EQ(pool.lookup(again), "first.example");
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

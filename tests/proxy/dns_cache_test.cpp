/*
 * Checks expiry, replacement and eviction in DnsCache. Times are passed in by hand, so no test has
 * to sleep.
 */
#include "proxy/dns_cache.hpp"

#include <gtest/gtest.h>

namespace corvanta::proxy {
namespace {

using namespace std::chrono_literals;

const base::IpAddr kA = base::Ipv4Addr(192, 0, 2, 1);
const base::IpAddr kB = base::Ipv4Addr(192, 0, 2, 2);

TEST(DnsCache, EntryLivesExactlyItsLifetime) {
    DnsCache cache(8);
    const auto t0 = DnsCache::Clock::time_point{} + 1000s;
    cache.insert("a.test", kA, 300s, t0);
    EXPECT_EQ(cache.lookup("a.test", t0 + 299s), kA);
    // The end is exclusive: alive at 299 seconds, gone at 300. The lookup itself removes the
    // entry, as the size check shows.
    EXPECT_FALSE(cache.lookup("a.test", t0 + 300s));
    EXPECT_EQ(cache.size(), 0u) << "an expired entry is dropped";
    cache.insert("zero.test", kA, 0s, t0);
    EXPECT_FALSE(cache.lookup("zero.test", t0));
}

TEST(DnsCache, ReplacingRenewsTheEntry) {
    DnsCache cache(8);
    const auto t0 = DnsCache::Clock::time_point{} + 1000s;
    cache.insert("a.test", kA, 10s, t0);
    cache.insert("a.test", kB, 10s, t0 + 8s);
    // Past the first entry's end at t0 + 10s but before the renewed end at t0 + 18s.
    EXPECT_EQ(cache.lookup("a.test", t0 + 15s), kB);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(DnsCache, EvictsTheLeastRecentlyUsed) {
    DnsCache cache(2);
    const auto t0 = DnsCache::Clock::time_point{} + 1000s;
    cache.insert("one", kA, 60s, t0);
    cache.insert("two", kA, 60s, t0);
    EXPECT_TRUE(cache.lookup("one", t0));  // "two" is now the oldest use
    // The cache holds two, so "two" goes, although "one" was inserted earlier.
    cache.insert("three", kB, 60s, t0);
    EXPECT_TRUE(cache.lookup("one", t0));
    EXPECT_FALSE(cache.lookup("two", t0));
    EXPECT_TRUE(cache.lookup("three", t0));
    EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace corvanta::proxy

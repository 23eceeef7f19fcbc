/*
 * Drives PortOwnerCache with a clock moved by hand and a resolver that counts its calls, so a test
 * tells a remembered answer from a fresh one by whether the count moved. A lookup either returns
 * the stored owner or runs the resolver and stores what it found. The tests pin how long an entry
 * lives, that a missing owner is not stored, which entry goes when the cache is full and what
 * makes two connections different. The last two check the log lines and lookups from several
 * threads.
 */
#include "sniffer/port_owner_cache.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace corvanta::sniffer {
namespace {

using namespace std::chrono_literals;

using testing::FakeClock;

// A system whose port owners the test sets, counting how often it is asked.
struct FakeSystem {
    // Read when the resolver runs, not when it is made, so a test can change owners between
    // lookups; nullopt stands for a port without an owner.
    std::optional<proto::ProcessInfo> owner;
    int queries = 0;
    std::function<std::optional<proto::ProcessInfo>()> resolver() {
        // The lambda holds `this`, so the FakeSystem has to outlive each resolver it hands out.
        return [this] {
            ++queries;
            return owner;
        };
    }
};

// A connection from the adapter's address and `port` to one fixed peer.
SocketEnds at(std::uint16_t port) {
    return SocketEnds{base::SocketAddr(base::Ipv4Addr(10, 255, 0, 2), port),
                      base::SocketAddr(base::Ipv4Addr(203, 0, 113, 1), 443)};
}

proto::ProcessInfo proc(const char* name, std::uint32_t pid) {
    return proto::ProcessInfo{name, std::nullopt, std::nullopt, pid};
}

TEST(PortOwnerCache, EntryLivesForOnePointFiveSeconds) {
    FakeClock clock;
    FakeSystem sys;
    PortOwnerCache cache("corvanta_sniffer::test", clock.fn());
    sys.owner = proc("chrome.exe", 100);

    EXPECT_EQ(cache.lookup(at(443), sys.resolver()), proc("chrome.exe", 100));
    EXPECT_EQ(sys.queries, 1);

    // The port changes hands; the old answer stands until it is 1.5 s old.
    sys.owner = proc("curl.exe", 200);
    // One nanosecond short of 1.5 s, so the entry is still fresh and the count stays at 1.
    clock.now += 1499999999ns;
    EXPECT_EQ(cache.lookup(at(443), sys.resolver()), proc("chrome.exe", 100));
    EXPECT_EQ(sys.queries, 1);

    // The age is now exactly 1.5 s and the entry has expired: an answer is fresh only while its
    // age is below the limit.
    clock.now += 1ns;
    EXPECT_EQ(cache.lookup(at(443), sys.resolver()), proc("curl.exe", 200));
    EXPECT_EQ(sys.queries, 2);

    // The refreshed entry counts from its own store time.
    clock.now += 1s;
    // This is 2.5 s after the first store but only 1 s after the refresh; an entry that kept its
    // first store time would ask again here.
    EXPECT_EQ(cache.lookup(at(443), sys.resolver()), proc("curl.exe", 200));
    EXPECT_EQ(sys.queries, 2);
}

// An expired answer is dropped when the next one is stored: idle
// connections keep no entry.
TEST(PortOwnerCache, ExpiredEntriesLeaveAsNewOnesArrive) {
    FakeClock clock;
    FakeSystem sys;
    PortOwnerCache cache("corvanta_sniffer::test", clock.fn());
    sys.owner = proc("curl", 7);
    for (std::uint16_t port = 1000; port < 1010; ++port) (void)cache.lookup(at(port), sys.resolver());
    EXPECT_EQ(cache.size(), 10u);
    clock.now += 1s;
    (void)cache.lookup(at(2000), sys.resolver());
    // The ten first entries are 1 s old and still fresh, so the new one only adds to them.
    EXPECT_EQ(cache.size(), 11u);
    // The ten are now 1.6 s old and port 2000's entry 0.6 s. Storing port 2001 drops the ten,
    // which leaves 2000 and 2001.
    clock.now += 600ms;
    (void)cache.lookup(at(2001), sys.resolver());
    EXPECT_EQ(cache.size(), 2u) << "the ten older than 1.5 s are gone";
}

TEST(PortOwnerCache, NoOwnerIsNotRemembered) {
    FakeClock clock;
    FakeSystem sys;
    PortOwnerCache cache("corvanta_sniffer::test", clock.fn());
    EXPECT_EQ(cache.lookup(at(8080), sys.resolver()), std::nullopt);
    EXPECT_EQ(cache.lookup(at(8080), sys.resolver()), std::nullopt);
    // Both lookups reached the resolver: had the empty answer been stored, the second would have
    // been a hit and a process that opened the port just afterwards would stay unseen.
    EXPECT_EQ(sys.queries, 2);
    EXPECT_EQ(cache.size(), 0u);

    // An expired entry whose port has no owner any more is answered as none.
    sys.owner = proc("a.exe", 1);
    cache.lookup(at(8080), sys.resolver());
    sys.owner.reset();
    // Ages the entry past 1.5 s, so the next lookup has to ask again and may not fall back on the
    // stored a.exe.
    clock.now += 2s;
    EXPECT_EQ(cache.lookup(at(8080), sys.resolver()), std::nullopt);
}

TEST(PortOwnerCache, ClockGoingBackwardsCountsAsFresh) {
    FakeClock clock;
    // Starts ahead so that the later step back of 5 s still lands after the clock's starting
    // point.
    clock.now += 10s;
    FakeSystem sys;
    PortOwnerCache cache("corvanta_sniffer::test", clock.fn());
    sys.owner = proc("a.exe", 1);
    cache.lookup(at(1), sys.resolver());
    // The entry was stored at 10 s and is now read at 5 s, an age of -5 s. Taken as an unsigned
    // number that would be huge and the entry would count as expired.
    clock.now -= 5s;
    cache.lookup(at(1), sys.resolver());
    EXPECT_EQ(sys.queries, 1);
}

TEST(PortOwnerCache, EvictsTheLeastRecentlyUsedPortBeyond1024) {
    FakeClock clock;
    FakeSystem sys;
    PortOwnerCache cache("corvanta_sniffer::test", clock.fn());
    sys.owner = proc("a.exe", 1);
    // The clock stands still, so nothing expires and only the capacity can push an entry out. Port
    // 1 is the oldest at the end of the loop.
    for (std::uint16_t port = 1; port <= 1024; ++port) cache.lookup(at(port), sys.resolver());
    EXPECT_EQ(cache.size(), 1024u);

    // Touching port 1 makes port 2 the least recently used one.
    cache.lookup(at(1), sys.resolver());
    // The 1025th key needs a place, so port 2 has to go while the size stays at 1024.
    cache.lookup(at(1025), sys.resolver());
    EXPECT_EQ(cache.size(), 1024u);
    const int before = sys.queries;
    cache.lookup(at(1), sys.resolver());
    EXPECT_EQ(sys.queries, before);
    // Port 2 was evicted, so this lookup asks the system once more, whereas port 1 above was
    // answered from the cache.
    cache.lookup(at(2), sys.resolver());
    EXPECT_EQ(sys.queries, before + 1);
}

TEST(PortOwnerCache, KeysOnBothEndsNotThePortAlone) {
    FakeClock clock;
    FakeSystem sys;
    PortOwnerCache cache("corvanta_sniffer::test", clock.fn());
    sys.owner = proc("corvanta", 1);
    // Our own upstream socket on the physical card's address, same port.
    const SocketEnds upstream{base::SocketAddr(base::Ipv4Addr(192, 0, 2, 2), 50000),
                              base::SocketAddr(base::Ipv4Addr(203, 0, 113, 1), 443)};
    cache.lookup(upstream, sys.resolver());
    sys.owner = proc("chrome.exe", 2);
    // Port and peer equal those of the stored upstream entry and only the local address differs; a
    // key without that address would answer "corvanta".
    EXPECT_EQ(cache.lookup(at(50000), sys.resolver()), proc("chrome.exe", 2));
    SocketEnds other_peer = at(50000);
    // Now only the peer's port differs, 80 instead of 443, which must also make a separate key.
    other_peer.remote.port = 80;
    sys.owner = proc("curl.exe", 3);
    EXPECT_EQ(cache.lookup(other_peer, sys.resolver()), proc("curl.exe", 3));
    EXPECT_EQ(sys.queries, 3);
}

TEST(PortOwnerCache, LogsNewOwnersAtDebugAndHitsAtTrace) {
    // Declared outside the block so that the records can be compared after the capture and the
    // cache are gone.
    std::vector<testing::LogRecord> records;
    {
        testing::LogCapture logs;
        FakeClock clock;
        FakeSystem sys;
        PortOwnerCache cache("corvanta_sniffer::windows", clock.fn());
        sys.owner = proc("chrome.exe", 4321);
        cache.lookup(at(50000), sys.resolver());
        cache.lookup(at(50000), sys.resolver());
        sys.owner.reset();
        // A miss without an owner: the exact comparison below holds only if this lookup logs
        // nothing.
        cache.lookup(at(50001), sys.resolver());
        records = logs.records();
    }

    EXPECT_EQ(records,
              (std::vector<testing::LogRecord>{
                  {spdlog::level::debug, "corvanta_sniffer::windows",
                   "嗅探到新连接进程: 本地端口 50000 -> PID: 4321, 进程: chrome.exe"},
                  {spdlog::level::trace, "corvanta_sniffer::windows", "进程缓存命中: 端口 50000 -> chrome.exe"},
              }));
}

TEST(PortOwnerCache, ConcurrentLookupsStayConsistent) {
    // No clock is passed, so entries may expire during the run; the checks below hold for hits and
    // misses alike.
    PortOwnerCache cache("corvanta_sniffer::test");
    auto worker = [&cache](std::uint32_t seed) {
        for (std::uint32_t i = 0; i < 4000; ++i) {
            // Ports run from 1 to 3000, more than the cache holds, so threads evict each other's
            // entries. For seed 1 and i 2 the sum is 217377, the remainder 1377 and the port 1378.
            const auto port = static_cast<std::uint16_t>(1 + (seed * 7919 + i * 104729) % 3000);
            const auto info = cache.lookup(at(port), [port] {
                // The pid repeats the port, so an answer that belongs to another key shows up as a
                // mismatch.
                return std::optional(proto::ProcessInfo{"p", std::nullopt, std::nullopt, port});
            });
            // A failed ASSERT returns from the lambda, so it ends this worker only and the others
            // run on.
            ASSERT_TRUE(info);
            ASSERT_EQ(info->pid, port);
        }
    };
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 4; ++t) threads.emplace_back(worker, t);
    for (auto& th : threads) th.join();
    EXPECT_LE(cache.size(), PortOwnerCache::kCapacity);
}

}  // namespace
}  // namespace corvanta::sniffer

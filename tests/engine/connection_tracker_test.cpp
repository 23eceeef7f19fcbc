#include "engine/connection_tracker.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace corvanta::engine {
namespace {

using base::Ipv4Addr;
using base::SocketAddr;
using namespace std::chrono_literals;

using testing::FakeClock;

SocketAddr local(std::uint16_t port) { return SocketAddr(Ipv4Addr(10, 255, 0, 2), port); }
SocketAddr remote(std::uint8_t last = 7) { return SocketAddr(Ipv4Addr(203, 0, 113, last), 443); }

TEST(FormatBytes, Table) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1280, "1.2 KB"},  // exactly 1.25: the tie goes to the even digit
        {1792, "1.8 KB"},  // exactly 1.75
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"},
        {1610612736, "1.50 GB"},
        {UINT64_MAX, "17179869184.00 GB"},
    };
    for (auto& [n, text] : cases) EXPECT_EQ(format_bytes(n), text) << n;
}

TEST(ConnectionTracker, ProxiedRuleLooksOnlyAtTheExactTag) {
    for (const char* tag : {"direct", "block", "default"}) EXPECT_FALSE(is_proxied_outbound(tag)) << tag;
    for (const char* tag : {"Direct", "my-direct", "proxy", ""}) EXPECT_TRUE(is_proxied_outbound(tag)) << tag;
}

TEST(ConnectionTracker, NamesDifferingInCaseShareOneEntry) {
    ConnectionTracker t;
    auto a = t.register_flow(local(1), remote(), "Chrome.EXE", "", "Default", "direct");
    auto b = t.register_flow(local(2), remote(), "chrome.exe", "", "R", "proxy");
    auto c = t.register_flow(local(3), remote(), "ΣΊΣΥΦΟΣ", "", "R", "proxy");
    auto d = t.register_flow(local(4), remote(), "σίσυφος", "", "R", "proxy");  // final sigma at the word end
    EXPECT_EQ(a.app, b.app);
    EXPECT_EQ(c.app, d.app);
    EXPECT_EQ(a.app->name, "Chrome.EXE");
    EXPECT_EQ(a.app->flow_count.load(), 2u);
    EXPECT_TRUE(a.app->proxied.load());
    EXPECT_EQ(a.app->outbound(), "proxy");
    EXPECT_EQ(t.app_snapshots().size(), 2u);
}

TEST(ConnectionTracker, ReRegisteringAPairStartsFromZero) {
    ConnectionTracker t;
    auto first = t.register_flow(local(1), remote(), "app", "a.example", "R", "proxy");
    first.upload->fetch_add(100);
    auto second = t.register_flow(local(1), remote(), "app", "", "R", "proxy");
    EXPECT_EQ(t.flow_table_size(), 1u);
    EXPECT_EQ(second.upload->load(), 0u);
    EXPECT_EQ(second.app->flow_count.load(), 2u);
    first.upload->fetch_add(1);  // the old stream may still count: harmless
    EXPECT_EQ(second.upload->load(), 0u);
}

TEST(ConnectionTracker, ObserveAgesAndReportsTheRecordedDomain) {
    FakeClock clock;
    ConnectionTracker t(clock.fn());
    auto reg = t.register_flow(local(1), remote(), "app", "a.example", "R", "proxy");
    reg.upload->fetch_add(10);
    reg.download->fetch_add(20);
    clock.now += 5400ms;
    EXPECT_EQ(t.observe(local(1), remote(), "app", "other", "R", "proxy"),
              (FlowObservation{5, 10, 20, "a.example", "R", "proxy", std::nullopt}));

    // Unknown pair: recorded, one more flow, duration 1.
    EXPECT_EQ(t.observe(local(2), remote(), "app", "b.text", "R", "proxy"),
              (FlowObservation{1, 0, 0, "b.text", "R", "proxy", std::nullopt}));
    EXPECT_EQ(reg.app->flow_count.load(), 2u);
    clock.now += 500ms;
    EXPECT_EQ(t.observe(local(2), remote(), "app", "c.text", "R", "proxy").duration_secs, 1u);
    // An entry with an empty domain reports the caller's text.
    EXPECT_EQ(t.observe(local(2), remote(), "app", "c.text", "R", "proxy").domain, "b.text");
    t.register_flow(local(3), remote(), "app", "", "R", "proxy");
    EXPECT_EQ(t.observe(local(3), remote(), "app", "d.text", "R", "proxy").domain, "d.text");
    // Every observation of a connection the engine did not capture updates
    // the application's outbound, and reports the rule and outbound given.
    EXPECT_EQ(t.observe(local(2), remote(), "APP", "", "Edited", "direct"),
              (FlowObservation{1, 0, 0, "b.text", "Edited", "direct", std::nullopt}));
    EXPECT_FALSE(reg.app->proxied.load());
    EXPECT_EQ(reg.app->outbound(), "direct");
}

// A captured connection keeps what the engine gave it: its observation
// reports the recorded rule and outbound whatever the rules say now, and
// leaves the application's outbound as the registrations set it.
TEST(ConnectionTracker, CapturedConnectionKeepsItsRuleAndOutbound) {
    ConnectionTracker t;
    auto reg = t.register_flow(local(1), remote(), "app", "", "Default", "direct", "direct");
    const auto seen = t.observe(local(1), remote(), "app", "x", "assigned", "local-socks");
    EXPECT_EQ(seen.rule_name, "Default");
    EXPECT_EQ(seen.outbound, "direct");
    EXPECT_EQ(seen.carried_by, "direct");
    EXPECT_FALSE(reg.app->proxied.load());
    EXPECT_EQ(reg.app->outbound(), "direct");
    EXPECT_EQ(reg.app->flow_count.load(), 1u);
    EXPECT_EQ(t.captured_outbound(local(1), remote()), "direct");
    // The rule's tag and, beside it, the outbound it stood for when the
    // flow was captured; one that had no outbound was carried by none.
    t.register_flow(local(6), remote(), "app", "", "assigned", "local-socks", "backup");
    t.register_flow(local(7), remote(), "app", "", "typo", "gone", std::nullopt);
    const auto aliased = t.observe(local(6), remote(), "app", "", "now", "direct");
    EXPECT_EQ(aliased.outbound, "local-socks");
    EXPECT_EQ(aliased.carried_by, "backup");
    EXPECT_EQ(t.observe(local(7), remote(), "app", "", "now", "direct").carried_by, std::nullopt);
    // One the engine did not capture is not its to tell.
    EXPECT_EQ(t.observe(local(2), remote(), "app", "x", "assigned", "local-socks").carried_by, std::nullopt);
    EXPECT_EQ(t.observe(local(2), remote(), "app", "x", "assigned", "local-socks").carried_by, std::nullopt);
    EXPECT_EQ(t.captured_outbound(local(2), remote()), std::nullopt);
    EXPECT_EQ(t.captured_outbound(local(3), remote()), std::nullopt);
    // Only a proxied flow's bytes count as proxied.
    EXPECT_FALSE(reg.proxied);
    EXPECT_TRUE(t.register_flow(local(4), remote(), "app", "", "assigned", "local-socks").proxied);
    EXPECT_FALSE(t.register_flow(local(5), remote(), "app", "", "blocked", "block").proxied);
}

// Fills the table with `n` flows registered at the clock's current time,
// whose connections last as long as the registrations returned are held.
std::vector<FlowRegistration> fill(ConnectionTracker& t, int n, std::uint8_t remote_last) {
    std::vector<FlowRegistration> open;
    for (int i = 0; i < n; ++i)
        open.push_back(t.register_flow(local(std::uint16_t(i + 1)), remote(remote_last), "app", "", "R", "direct"));
    return open;
}

TEST(ConnectionTracker, PrunesIdleFlowsOnlyAboveTheBound) {
    FakeClock clock;
    ConnectionTracker t(clock.fn());
    auto old = fill(t, 2047, 1);         // old flows
    clock.now += 599900ms;
    t.register_flow(local(1), remote(2), "app", "", "R", "direct");  // 2048th, idle 0
    clock.now += 100ms;                  // old flows idle exactly 600 s
    t.register_flow(local(2), remote(2), "app", "", "R", "direct");  // 2048 entries before: no pruning
    EXPECT_EQ(t.flow_table_size(), 2049u);
    t.register_flow(local(3), remote(2), "app", "", "R", "direct");  // 2049 before: prune, then insert
    EXPECT_EQ(t.flow_table_size(), 3u);
}

TEST(ConnectionTracker, AnEntryIdleJustUnderTheLimitStays) {
    FakeClock clock;
    ConnectionTracker t(clock.fn());
    auto open = fill(t, 2049, 1);
    clock.now += 599900ms;
    t.register_flow(local(1), remote(2), "app", "", "R", "direct");
    EXPECT_EQ(t.flow_table_size(), 2050u);
}

TEST(ConnectionTracker, ObservationsAreBoundedByTheSameRule) {
    FakeClock clock;
    ConnectionTracker t(clock.fn());
    for (int i = 0; i < 2049; ++i) t.observe(local(std::uint16_t(i + 1)), remote(1), "app", "", "R", "direct");
    EXPECT_EQ(t.flow_table_size(), 2049u);
    clock.now += 600s;
    t.observe(local(1), remote(2), "app", "", "R", "direct");
    EXPECT_EQ(t.flow_table_size(), 1u);
}

TEST(ConnectionTracker, ObservedAndReRegisteredEntriesAgeFromTheirLastSighting) {
    FakeClock clock;
    ConnectionTracker t(clock.fn());
    auto open = fill(t, 2049, 1);
    clock.now += 300s;
    t.observe(local(5), remote(1), "app", "", "R", "direct");            // refreshed
    t.register_flow(local(9), remote(1), "app", "", "R", "direct");      // registered anew
    clock.now += 300s;                                                   // the rest idle 600 s
    t.register_flow(local(1), remote(3), "app", "", "R", "direct");
    EXPECT_EQ(t.flow_table_size(), 3u);
    EXPECT_EQ(t.observe(local(5), remote(1), "app", "", "R", "direct").duration_secs, 600u);
    EXPECT_EQ(t.observe(local(9), remote(1), "app", "", "R", "direct").duration_secs, 300u);
}

TEST(ConnectionTracker, EndedFlowsGoOnceTheTableIsFullLeastRecentlySeenFirst) {
    FakeClock clock;
    ConnectionTracker t(clock.fn());
    // Flows still open and pairs only observed stay whatever their number.
    auto open = fill(t, 100, 1);
    for (int i = 0; i < 100; ++i) t.observe(local(std::uint16_t(i + 1)), remote(2), "seen", "", "R", "direct");
    // A burst of short connections, each over before the next one starts.
    std::shared_ptr<AppTraffic> app;
    for (int i = 0; i < 5000; ++i) {
        clock.now += 1ms;
        auto reg = t.register_flow(local(std::uint16_t(i + 1)), remote(3), "burst", "", "R", "direct");
        reg.upload->fetch_add(1);
        reg.app->upload_bytes.fetch_add(1);
        app = reg.app;
        // The system keeps listing the first one (its application's side
        // lingers), so the connections view keeps refreshing it.
        if (i % 500 == 0) t.observe(local(1), remote(3), "burst", "", "R", "direct");
    }
    EXPECT_LE(t.flow_table_size(), ConnectionTracker::kPruneAbove + 1);
    EXPECT_EQ(app->flow_count.load(), 5000u);
    EXPECT_EQ(app->upload_bytes.load(), 5000u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(t.observe(local(std::uint16_t(i + 1)), remote(1), "app", "", "R", "direct").duration_secs, 5u) << i;
        EXPECT_EQ(t.observe(local(std::uint16_t(i + 1)), remote(2), "seen", "", "R", "direct").duration_secs, 5u) << i;
    }
    // The one seen later outlives those of its time; the latest are kept.
    EXPECT_EQ(t.observe(local(1), remote(3), "burst", "", "R", "direct").upload_bytes, 1u);
    EXPECT_EQ(t.observe(local(2), remote(3), "burst", "", "R", "direct").upload_bytes, 0u);
    EXPECT_EQ(t.observe(local(5000), remote(3), "burst", "", "R", "direct").upload_bytes, 1u);
}

}  // namespace
}  // namespace corvanta::engine

/*
 * Drives the hub of cluster agents through registration, heartbeats, node and process lists and
 * speed sampling, with a fake sniffer, a hand-moved clock and a made-up environment in place of
 * the real ones. A registration creates or replaces a node, a heartbeat updates one that exists,
 * and the clock decides when it degrades or expires. Node lists put this machine first, so the
 * tests read the first remote agent at index 1. Refusals are checked twice, by their exact message
 * and by comparing the whole list before and after. The free functions for host name, speed text
 * and bar heights are tested without a hub.
 */
#include "health/agent_hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <map>

#include <fmt/format.h>

#include "fakes/fake_process_sniffer.hpp"
#include "support/log_capture.hpp"

namespace corvanta::health {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Time stands still unless a test adds to `now`, so limits can be hit to the millisecond. The
// sniffer is shared with the hub, which lets a test change its processes or totals after the hub
// was made.
struct HubFixture : ::testing::Test {
    std::shared_ptr<testing::FakeProcessSniffer> sniffer = std::make_shared<testing::FakeProcessSniffer>();
    TimePoint now{std::chrono::hours(1000)};
    std::map<std::string, std::string> env;

    // The lambdas hold `this` and read `now` and `env` at each call, so later changes reach a hub
    // already made. The hub must therefore not be used after the fixture is gone.
    std::shared_ptr<AgentHub> make() {
        AgentHub::Options o;
        o.clock = [this] { return now; };
        o.getenv = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        return AgentHub::create(sniffer, o);
    }
};

proto::AgentRegisterPayload reg(std::string id) { return {std::move(id), "box", "Windows", "10.0.0.5", 1080}; }

// Reporters as the control API names them: accounts' ids, or "unknown".
const std::string kAlice = "1000", kBob = "1001", kNobody = "65534";

// The reporter of the i-th agent of a full table: each account up to its
// share.
std::string filler(std::size_t i) { return std::to_string(2000 + i / AgentHub::kMaxAgentsPerReporter); }

TEST_F(HubFixture, FreshHubListsOnlyTheLocalNode) {
    env["COMPUTERNAME"] = "DESKTOP-1";
    const auto nodes = make()->list_nodes();
    ASSERT_EQ(nodes.size(), 1u);
    // The numbers after the status are the latency (0.1) and the active flows, then come the
    // receive and send speeds, and last the seconds since the node was seen.
    const ClusterNode want{"local-windows", "DESKTOP-1", "Windows x86_64", "127.0.0.1", true, NodeStatus::Online,
                           0.1,             0,           "0 B/s",          "0 B/s",     0};
    EXPECT_EQ(nodes[0], want);
}

TEST(LocalHostName, ComputernameThenHostnameThenLocalhost) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* want;
    };
    // Only a missing or unusable variable passes the choice on. "bad\xFF" is not valid UTF-8, so
    // it counts as missing and HOSTNAME is tried next, then the fixed "localhost".
    const Case cases[] = {
        {{{"COMPUTERNAME", "WIN"}, {"HOSTNAME", "lin"}}, "WIN"},
        {{{"HOSTNAME", "lin"}}, "lin"},
        {{{"COMPUTERNAME", ""}, {"HOSTNAME", "lin"}}, ""},  // set but empty is used
        {{{"COMPUTERNAME", "bad\xFF"}, {"HOSTNAME", "lin"}}, "lin"},
        {{{"COMPUTERNAME", "bad\xFF"}}, "localhost"},
        {{}, "localhost"},
    };
    for (const auto& c : cases) {
        // Unset gives no value while set but empty gives an empty string. The third case depends
        // on that difference.
        const auto got = local_host_name([&](const char* n) -> std::optional<std::string> {
            auto it = c.env.find(n);
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(HubFixture, RegistrationAddsOrReplacesAWholeNode) {
    auto hub = make();
    EXPECT_TRUE(hub->register_agent(reg("agent-1"), kAlice));
    // Gives the node figures that differ from those of a new registration, so the second
    // registration below has something to wipe.
    EXPECT_TRUE(hub->heartbeat({"agent-1", 3, 9, 0, 0, 2.5, "5 KB", "6 KB"}, kAlice));
    auto nodes = hub->list_nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1].speed_rx_human, "5 KB");

    EXPECT_TRUE(hub->register_agent({"agent-1", "other", "Windows", "10.0.0.6", 2080}, kAlice));
    nodes = hub->list_nodes();
    ASSERT_EQ(nodes.size(), 2u);
    // Nothing of the heartbeat survives: the latency is back at the starting 1.5 instead of 2.5,
    // the flows are 0 instead of 3, and the speeds are "0 B/s" again. A merge of old and new
    // fields would fail here.
    const ClusterNode want{"agent-1", "other", "Windows", "10.0.0.6:2080", false, NodeStatus::Online,
                           1.5,       0,       "0 B/s",   "0 B/s",        0};
    EXPECT_EQ(nodes[1], want);
}

TEST_F(HubFixture, RegistrationIsLogged) {
    // The capture has to exist before the registration, or the record would be gone by the time it
    // is searched.
    testing::LogCapture logs(spdlog::level::info);
    EXPECT_TRUE(make()->register_agent({"agent-1", "box", "Windows", "10.0.0.5", 1080}, kAlice));
    EXPECT_TRUE(logs.contains("corvanta_core::agent_hub", spdlog::level::info,
                              "新增注册 Corvanta 集群探针: ID=[agent-1], 主机=[box], OS=[Windows], 地址=[10.0.0.5:1080]"))
        << ::testing::PrintToString(logs.records());
}

TEST_F(HubFixture, RegistrationLogEscapesControlCharacters) {
    testing::LogCapture logs(spdlog::level::info);
    EXPECT_TRUE(make()->register_agent({"a\nINFO forged", "b\x1b[2J", "W\u009bx\x7f", "10.0.0.5\r\t", 1080}, kAlice));
    EXPECT_EQ(logs.texts("corvanta_core::agent_hub"),
              (std::vector<std::string>{"新增注册 Corvanta 集群探针: ID=[a\\nINFO forged], 主机=[b\\x1b[2J], "
                                        "OS=[W\\u{9b}x\\x7f], 地址=[10.0.0.5\\r\\t:1080]"}));
}

TEST_F(HubFixture, AtMost1024AgentsKnownOnesStillReRegister) {
    auto hub = make();
    // `filler` spreads the 1024 agents over 8 accounts of 128 each: 0 to 127 go to "2000", 128 to
    // 255 to "2001", and so on up to "2007". With a single account the per-reporter limit would
    // refuse long before the table is full.
    for (std::size_t i = 0; i < AgentHub::kMaxAgents; ++i)
        ASSERT_TRUE(hub->register_agent(reg("agent-" + std::to_string(i)), filler(i)));
    // This account holds no agent yet, so the refusal can only come from the total, not from its
    // own share.
    auto refused = hub->register_agent(reg("one-too-many"), kAlice);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "集群探针数量已达上限 (1024)，新探针未登记");
    auto nodes = hub->list_nodes();
    ASSERT_EQ(nodes.size(), AgentHub::kMaxAgents + 1);  // the local node besides
    EXPECT_TRUE(std::none_of(nodes.begin(), nodes.end(), [](auto& n) { return n.node_id == "one-too-many"; }));

    // Both the table and the share of account "2000" are full here. A known id takes no new place,
    // so neither limit applies to it.
    EXPECT_TRUE(hub->register_agent({"agent-7", "renamed", "Linux", "10.0.0.9", 1}, filler(7)));
    nodes = hub->list_nodes();
    EXPECT_EQ(nodes.size(), AgentHub::kMaxAgents + 1);
    EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [](auto& n) { return n.hostname == "renamed"; }));
}

// An agent id stays with the account that registered it while it lives:
// another account can neither replace its node nor beat for it. Once it
// expired, the id is free for anyone.
TEST_F(HubFixture, AnAgentIdStaysWithItsReporterUntilItExpires) {
    // Registration and heartbeat refuse with the same text, so one string serves both checks.
    const std::string taken = "拒绝集群探针上报: ID [build-box] 已由其他账户的探针登记";
    auto hub = make();
    ASSERT_TRUE(hub->register_agent({"build-box", "root-box", "Linux", "127.0.0.1", 1080}, "0"));
    const auto before = hub->list_nodes();
    struct Case {
        const char* name;
        std::string reporter;
        bool kept;
    } cases[] = {
        {"another account", kNobody, false},
        {"a reporter whose account is unknown", "unknown", false},
        {"the same account", "0", true},
    };
    // The order of the cases matters: the refused reporters come first because each is compared
    // with `before`, and the owner, whose calls do change the node, comes last.
    for (const auto& c : cases) {
        auto registered = hub->register_agent({"build-box", "nobody-box", "Linux", "127.0.0.1", 1}, c.reporter);
        auto beat = hub->heartbeat({"build-box", 7, 7, 7, 7, 9.9, "7 MB", "7 MB"}, c.reporter);
        EXPECT_EQ(bool(registered), c.kept) << c.name;
        EXPECT_EQ(bool(beat), c.kept) << c.name;
        if (c.kept) continue;
        EXPECT_EQ(registered.error().message(), taken) << c.name;
        EXPECT_EQ(beat.error().message(), taken) << c.name;
        EXPECT_EQ(hub->list_nodes(), before) << c.name;
    }
    EXPECT_EQ(hub->list_nodes()[1].hostname, "nobody-box");  // the same account's own replacement

    // The owner's heartbeat in the last case was at the old `now`, so the silence is 61 s, just
    // past the 60 s limit.
    now += AgentHub::kExpireAfter + 1s;
    // The id changes hands completely: the former owner is now the one refused, by the same rule
    // that protected it.
    ASSERT_TRUE(hub->register_agent({"build-box", "nobody-box", "Linux", "127.0.0.1", 1}, kNobody));
    EXPECT_FALSE(hub->register_agent(reg("build-box"), "0")) << "now nobody's";
}

// One account holds at most its share of the places: its flood leaves room
// for the others, and its own agents still re-register.
TEST_F(HubFixture, OneReporterHoldsAtMostItsShareOfThePlaces) {
    auto hub = make();
    for (std::size_t i = 0; i < AgentHub::kMaxAgentsPerReporter; ++i)
        ASSERT_TRUE(hub->register_agent(reg("flood-" + std::to_string(i)), kNobody));
    // The table still has 896 free places, so this refusal comes from the share of 128 alone, and
    // its message differs from that of a full table.
    auto refused = hub->register_agent(reg("flood-more"), kNobody);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "拒绝集群探针上报: 该账户登记的探针已达上限 (128)，新探针未登记");
    EXPECT_TRUE(hub->register_agent(reg("flood-0"), kNobody)) << "a known one re-registers";
    // "unknown" is counted as a reporter with a share of its own, like any account id.
    for (const auto& other : {kAlice, kBob, std::string("unknown")})
        EXPECT_TRUE(hub->register_agent(reg("agent-of-" + other), other)) << other;
    // The local node, 128 flood agents and one for each of the three others make 132. The repeated
    // "flood-0" added none.
    EXPECT_EQ(hub->list_nodes().size(), 1 + AgentHub::kMaxAgentsPerReporter + 3);
    // A place comes back when one of its agents expires.
    now += AgentHub::kExpireAfter + 1s;
    EXPECT_TRUE(hub->register_agent(reg("flood-more"), kNobody));
}

// A full table does not lock new agents out for good: an agent that missed
// 12 heartbeats (60 s) is forgotten, its place free for a newcomer, and its
// late heartbeats are dropped; one that keeps beating stays.
TEST_F(HubFixture, AgentsSilentPast12HeartbeatsExpireAndFreeTheirPlace) {
    EXPECT_EQ(AgentHub::kExpireAfter, 60s);
    auto hub = make();
    for (std::size_t i = 0; i < AgentHub::kMaxAgents; ++i)
        ASSERT_TRUE(hub->register_agent(reg("agent-" + std::to_string(i)), filler(i)));
    // Splits the 60 s in two so that agent-0 can beat halfway. At the later check it has been
    // silent for about 30 s, all others for about 60 s.
    now += 30s;
    ASSERT_TRUE(hub->heartbeat({"agent-0", 0, 0, 0, 0, 1.2, "0 B", "0 B"}, filler(0)));
    now += 30s;  // the others silent for exactly 60 s: not yet expired
    // The limit itself still counts as alive. The table is therefore full, and the newcomer is
    // turned away although its account holds nothing.
    EXPECT_FALSE(hub->register_agent(reg("newcomer"), kAlice));
    EXPECT_EQ(hub->list_nodes().size(), AgentHub::kMaxAgents + 1);

    // At 60.001 s the 1023 silent agents are over the limit, while agent-0 is at 30.001 s.
    now += 1ms;
    const auto listed_ids = [&hub] {
        std::vector<std::string> ids;
        for (const auto& n : hub->list_nodes()) ids.push_back(n.node_id);
        return ids;
    };
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"local-windows", "agent-0"}));
    // A heartbeat for a forgotten id reports success although it does nothing. The list below,
    // which lacks agent-5, is what shows that it was dropped.
    EXPECT_TRUE(hub->heartbeat({"agent-5", 0, 0, 0, 0, 1.2, "0 B", "0 B"}, filler(5)));
    EXPECT_TRUE(hub->register_agent(reg("newcomer"), kAlice));
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"local-windows", "agent-0", "newcomer"}));
    // The expired agent comes back only by registering again.
    EXPECT_TRUE(hub->register_agent(reg("agent-5"), filler(5)));
    // The local node, agent-0, newcomer and agent-5.
    EXPECT_EQ(hub->list_nodes().size(), 4u);
}

TEST_F(HubFixture, TextsOverTheirCapAreRefusedAndChangeNothing) {
    const std::string longest(AgentHub::kMaxTextBytes, 'x');
    const std::string over(AgentHub::kMaxTextBytes + 1, 'x');
    auto hub = make();
    // Exactly 256 bytes is still accepted in each text field. The id gets its own registration so
    // that "agent-1" stays a short, known id for the cases below.
    ASSERT_TRUE(hub->register_agent({"agent-1", longest, longest, longest, 1080}, kAlice));
    ASSERT_TRUE(hub->register_agent({longest, "box", "Windows", "10.0.0.5", 1080}, kAlice));
    const auto before = hub->list_nodes();
    struct Case {
        proto::AgentRegisterPayload payload;
        const char* field;
    };
    // Each case has one field a byte too long and the rest valid, so the field named in the
    // message is the one that caused the refusal.
    const Case registrations[] = {
        {{over, "box", "Windows", "10.0.0.5", 1080}, "node_id"},
        {{"agent-1", over, "Windows", "10.0.0.5", 1080}, "hostname"},
        {{"agent-1", "box", over, "10.0.0.5", 1080}, "os"},
        {{"agent-1", "box", "Windows", over, 1080}, "ip"},
    };
    for (const auto& c : registrations) {
        auto kept = hub->register_agent(c.payload, kAlice);
        ASSERT_FALSE(kept) << c.field;
        EXPECT_EQ(kept.error().message(), std::string("拒绝集群探针上报: 字段 ") + c.field + " 超过 256 字节");
    }
    // The first id is unknown as well as too long. An unknown id alone would be reported as a
    // success, so the failure shows that the length counts even when no such node exists.
    const proto::AgentHeartbeatPayload heartbeats[] = {
        {over, 1, 1, 1, 1, 1.2, "1 B", "1 B"},
        {"agent-1", 1, 1, 1, 1, 1.2, over, "1 B"},
        {"agent-1", 1, 1, 1, 1, 1.2, "1 B", over},
    };
    for (const auto& h : heartbeats) EXPECT_FALSE(hub->heartbeat(h, kAlice));
    EXPECT_EQ(hub->list_nodes(), before);
}

TEST_F(HubFixture, HeartbeatRefreshesKnownNodesAndDropsUnknownOnes) {
    auto hub = make();
    const auto before = hub->list_nodes();
    // Success does not mean that the node exists: the sender is not told that its beat was
    // dropped.
    EXPECT_TRUE(hub->heartbeat({"stranger", 1, 1, 1, 1, 1.2, "1 B", "1 B"}, kAlice));
    EXPECT_EQ(hub->list_nodes(), before);

    EXPECT_TRUE(hub->register_agent(reg("agent-1"), kAlice));
    // The flows, latency and speed texts go to the node as sent. Host name and address are not
    // part of a heartbeat and stay as registered.
    EXPECT_TRUE(hub->heartbeat({"agent-1", 4, 10, 100, 200, 1.2, "100 B", "200 B"}, kAlice));
    const auto n = hub->list_nodes()[1];
    EXPECT_EQ(n.active_flows, 4u);
    EXPECT_EQ(n.latency_ms, 1.2);
    EXPECT_EQ(n.speed_rx_human, "100 B");
    EXPECT_EQ(n.speed_tx_human, "200 B");
    EXPECT_EQ(n.ip, "10.0.0.5:1080");
    EXPECT_EQ(n.hostname, "box");
}

TEST_F(HubFixture, SilentAgentsAgeIntoDegradedAndComeBack) {
    auto hub = make();
    EXPECT_TRUE(hub->register_agent(reg("agent-1"), kAlice));

    // The age is cut to whole seconds, so 30.999 s still reads 30, the highest value that counts
    // as online. One more millisecond makes it 31 and the agent degraded.
    now += 30s + 999ms;
    auto n = hub->list_nodes();
    EXPECT_EQ(n[1].status, NodeStatus::Online);
    EXPECT_EQ(n[1].last_seen_secs, 30u);

    now += 1ms;
    n = hub->list_nodes();
    EXPECT_EQ(n[1].status, NodeStatus::Degraded);
    EXPECT_EQ(n[1].last_seen_secs, 31u);
    EXPECT_EQ(n[0].status, NodeStatus::Online);  // the local node never ages
    EXPECT_EQ(n[0].last_seen_secs, 31u);

    // A single heartbeat undoes the degrading at once, with no new registration, because the agent
    // is still well inside the 60 s after which it would be forgotten.
    EXPECT_TRUE(hub->heartbeat({"agent-1", 0, 0, 0, 0, 1.2, "0 B", "0 B"}, kAlice));
    n = hub->list_nodes();
    EXPECT_EQ(n[1].status, NodeStatus::Online);
    EXPECT_EQ(n[1].last_seen_secs, 0u);
}

// This machine's node belongs to the hub: an agent that reports under one of
// its ids, however it is spelled in letter case and white space around it,
// is refused and changes nothing (the node list would show it as a second
// copy of this machine), and the local node outlives any silence. Ids that
// merely contain those words are ordinary agents.
TEST_F(HubFixture, AgentsCannotTakeTheLocalNodesIds) {
    auto hub = make();
    const auto before = hub->list_nodes();
    struct Case {
        const char* id;
        bool reserved;
    } cases[] = {
        {"local-windows", true},   {"local", true},          {"LOCAL-WINDOWS", true},
        {"Local", true},           {" local-windows", true}, {"local-windows ", true},
        {"local\t", true},         {"\nLOCAL\r\n", true},    {"\xE3\x80\x80Local-Windows", true},  // U+3000
        {"local-windows-2", false}, {"my-local", false},      {"lo cal", false},
        {"localhost", false},       {"local_windows", false},
    };
    for (const auto& c : cases) {
        // Both calls run for each id, because a heartbeat that was let through could overwrite the
        // local node's figures without any registration.
        const auto registered = hub->register_agent(reg(c.id), kAlice);
        const auto beat = hub->heartbeat({c.id, 50, 60, 1, 1, 9.5, "9 MB", "9 MB"}, kAlice);
        EXPECT_EQ(!registered, c.reserved) << c.id;
        EXPECT_EQ(!beat, c.reserved) << c.id;
        if (!c.reserved) continue;
        // The message quotes the id as it was sent, with its case and white space, not the trimmed
        // form used for the comparison.
        const std::string refusal = fmt::format("拒绝集群探针上报: ID [{}] 为本机节点保留", c.id);
        // EXPECT does not stop the test, so `error()` is read only where there is one.
        if (!registered) EXPECT_EQ(registered.error().message(), refusal);
        if (!beat) EXPECT_EQ(beat.error().message(), refusal);
    }
    auto listed = hub->list_nodes();
    // Five of the ids are ordinary, so six nodes are listed. Counting them from the table keeps
    // this right when cases are added.
    const auto ordinary = std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return !c.reserved; });
    EXPECT_EQ(listed.size(), 1 + static_cast<std::size_t>(ordinary));
    // Compares the whole node, so neither the 50 flows nor the 9.5 latency of the refused
    // heartbeats may have reached it.
    EXPECT_EQ(listed.front(), before.front());

    now += AgentHub::kExpireAfter + 1s;
    const auto n = hub->list_nodes();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].node_id, "local-windows");
    EXPECT_TRUE(n[0].is_local);
    EXPECT_EQ(n[0].status, NodeStatus::Online);
    EXPECT_EQ(n[0].latency_ms, 0.1);
    EXPECT_EQ(n[0].active_flows, 0u);
}

TEST_F(HubFixture, LocalNodeIsListedFirst) {
    auto hub = make();
    // Some of these ids would come before "local-windows" and one after it if nodes were simply
    // ordered by id. "LOCAL-NODE" resembles a reserved id but is not one.
    for (const char* id : {"a", "0", "~", "LOCAL-NODE"}) ASSERT_TRUE(hub->register_agent(reg(id), kAlice));
    const auto n = hub->list_nodes();
    ASSERT_EQ(n.size(), 5u);
    EXPECT_EQ(n[0].node_id, "local-windows");
    for (std::size_t i = 1; i < n.size(); ++i) EXPECT_FALSE(n[i].is_local);
}

TEST_F(HubFixture, LocalProcessListFilteredDedupedAndSorted) {
    const auto p = [](std::string name, bool with_path, std::uint32_t pid) {
        proto::ProcessInfo info;
        info.name = std::move(name);
        if (with_path) info.path = "C:\\apps\\" + info.name;
        info.pid = pid;
        return info;
    };
    // Each entry tests one rule. "System" has no path and "" has no name, so both are left out.
    // The two Chromes differ only in case, so the first, pid 2, is kept. Case is ignored when
    // sorting, which puts Chrome between alpha and zeta, while "É" comes after every plain letter.
    sniffer->processes = {p("zeta.exe", true, 1), p("Chrome.exe", true, 2), p("chrome.exe", true, 3),
                          p("System", false, 4),  p("", true, 5),           p("Éclair.exe", true, 6),
                          p("alpha.exe", true, 7)};
    auto hub = make();
    for (const char* id : {"local", "local-windows"}) {
        const auto list = hub->list_processes(id);
        std::vector<std::pair<std::string, std::uint32_t>> got;
        for (const auto& x : list) got.emplace_back(x.name, x.pid);
        EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint32_t>>{
                           {"alpha.exe", 7}, {"Chrome.exe", 2}, {"zeta.exe", 1}, {"Éclair.exe", 6}}))
            << id;
    }
    EXPECT_TRUE(hub->register_agent(reg("agent-1"), kAlice));
    EXPECT_TRUE(hub->list_processes("agent-1").empty());
    EXPECT_TRUE(hub->list_processes("nobody").empty());
    // Here the local ids must match exactly, unlike in registration, where "Local" counts as this
    // machine.
    EXPECT_TRUE(hub->list_processes("Local").empty());
}

TEST_F(HubFixture, SpeedIsSampledAtMostEvery800Ms) {
    sniffer->totals = {1'000'000, 500'000};
    auto hub = make();
    // Creating the hub takes the first reading. It is the base that the first speed is measured
    // from.
    EXPECT_EQ(sniffer->traffic_reads, 1);

    now += 500ms;  // too soon: the previous texts, no read, no sample
    EXPECT_EQ(hub->current_speed(), (std::pair<std::string, std::string>{"0 B/s", "0 B/s"}));
    EXPECT_EQ(sniffer->traffic_reads, 1);

    // The total grows by 2048 bytes within 1 s, hence "2.0 KB/s". The early call above must not
    // have moved the base: measured over the last 500 ms alone, the same growth would give twice
    // the speed.
    sniffer->totals = {1'000'000 + 2048, 500'000 + 1000};
    now += 500ms;  // one second after creation
    EXPECT_EQ(hub->current_speed(), (std::pair<std::string, std::string>{"2.0 KB/s", "1000 B/s"}));
    // The node list shows the sampled texts. No time has passed since, so this call is too early
    // for a sample of its own.
    EXPECT_EQ(hub->list_nodes()[0].speed_rx_human, "2.0 KB/s");
    EXPECT_EQ(hub->list_nodes()[0].speed_tx_human, "1000 B/s");

    auto bars = hub->traffic_bars();
    ASSERT_EQ(bars.size(), 16u);
    EXPECT_EQ(bars.back(), 96u);  // the sample is the peak
    // The front bar is an empty slot, drawn at the least height of 2 because there has been a
    // single sample so far.
    EXPECT_EQ(bars.front(), 2u);

    // Totals that went down count as no traffic.
    sniffer->totals = {10, 10};
    now += 2s;
    EXPECT_EQ(hub->current_speed(), (std::pair<std::string, std::string>{"0 B/s", "0 B/s"}));
    // After a second sample there are still 16 bars, so the number of bars does not grow with the
    // samples.
    EXPECT_EQ(hub->traffic_bars().size(), 16u);
}

TEST(FormatSpeed, UnitsOf1024) {
    // The unit is chosen before rounding: 1023.6 is below 1024, so it stays in bytes and prints as
    // "1024 B/s". KB and MB show one decimal, GB two.
    const std::pair<double, const char*> cases[] = {
        {0, "0 B/s"},           {1023.4, "1023 B/s"},     {1023.6, "1024 B/s"},        {1024, "1.0 KB/s"},
        {1536, "1.5 KB/s"},     {1048576, "1.0 MB/s"},    {1073741824, "1.00 GB/s"},  {5.5 * 1073741824, "5.50 GB/s"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(format_speed(v), want) << v;
}

TEST(ScaleSpeedSamples, BarHeights) {
    std::vector<double> fresh(16, 0.0);
    // No traffic at all still gives bars of height 2, not 0.
    EXPECT_EQ(scale_speed_samples(fresh, 1024), std::vector<std::uint64_t>(16, 2));

    std::vector<double> one = fresh;
    one[15] = 2048;
    auto bars = scale_speed_samples(one, 2048);
    EXPECT_EQ(std::count(bars.begin(), bars.end(), 2u), 15);
    EXPECT_EQ(bars[15], 96u);

    // With a peak of 1024, 512 gives 512 / 1024 * 96 = 48. By the same sum 10 would be under 1,
    // but it is raised to 4, as is 1.5, so slight traffic stands out from none. A value of 1 still
    // gets the idle height of 2.
    const double small[] = {10, 1, 1.5, 512, 1024};
    EXPECT_EQ(scale_speed_samples(small, 1024), (std::vector<std::uint64_t>{4, 2, 4, 48, 96}));
}

}  // namespace
}  // namespace corvanta::health

// The capture's routes decide whether rules are enforced at all: the set-up
// may only report success when every split prefix really leads into the
// adapter, and must take back what it added when it does not.
#include <cerrno>

#include <gtest/gtest.h>

#include "engine/capture_setup.hpp"
#include "engine/capture_status.hpp"
#include "fakes/recording_command_runner.hpp"
#include "support/log_capture.hpp"

namespace corvanta::engine {
namespace {

using base::Command;
using base::CommandOutput;
using testing::LogCapture;
using testing::RecordingCommandRunner;

constexpr std::uint32_t kAdapter = 40;
const platform::DefaultRoute kPhysical{7, "192.0.2.1"};

struct CaptureRouteSetUp : ::testing::Test {
    RecordingCommandRunner runner;
    platform::IprouteRouteCommands commands{nullptr, false};
    std::shared_ptr<SharedRouteManager> routes = std::make_shared<SharedRouteManager>("ctun0", runner, commands);
    // Every split prefix leads into the adapter unless the test says otherwise.
    std::optional<platform::ChosenRoute> for_128{platform::ChosenRoute{kAdapter, "128.0.0.0/1 dev ctun0"}};
    std::vector<base::Ipv4Addr> probed;
    CaptureStatus status;

    RouteLookup lookup() {
        return [this](const base::Ipv4Addr& a) -> std::optional<platform::ChosenRoute> {
            probed.push_back(a);
            if (a.octets()[0] >= 128 && a.octets()[0] < 198) return for_128;
            return platform::ChosenRoute{kAdapter, "dev ctun0"};
        };
    }
    bool set_up() {
        return set_adapter_routes(routes, proto::CorvantaConfig{}, "10.255.0.2", kPhysical, kAdapter, lookup(), {}, status);
    }

    // The route check's answer: true (in place), false (gone for good), or
    // nothing (the check could not be made).
    std::optional<bool> check(const RouteLookup& with, const std::atomic<bool>& active) {
        auto checked = restore_split_routes(*routes, kAdapter, with, active);
        return checked ? std::optional<bool>(*checked) : std::nullopt;
    }

    std::vector<std::string> added_routes() const {
        std::vector<std::string> out;
        for (const auto& c : runner.commands())
            if (c.args.size() > 2 && c.args[0] == "route" && c.args[1] == "add") out.push_back(c.args[2]);
        return out;
    }
};

TEST_F(CaptureRouteSetUp, RoutesThatLeadIntoTheAdapterAreKeptAndPublished) {
    ASSERT_TRUE(set_up());
    // Leftovers of a killed run go first; then address, split routes, local ranges.
    ASSERT_FALSE(runner.commands().empty());
    EXPECT_EQ(runner.commands().front(), (Command{"ip", {"-4", "route", "flush", "proto", "142"}}));
    EXPECT_EQ(added_routes(), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "198.18.0.0/15", "10.0.0.0/8",
                                                        "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                                        "224.0.0.0/4"}));
    EXPECT_EQ(probed, (std::vector<base::Ipv4Addr>{base::Ipv4Addr(64, 0, 0, 1), base::Ipv4Addr(192, 0, 0, 1),
                                                   base::Ipv4Addr(198, 19, 0, 1)}));
    EXPECT_EQ(routes->routes.split_routes().size(), 3u);
    ASSERT_TRUE(status.routes());
    EXPECT_EQ(status.routes()->manager, routes);
}

TEST_F(CaptureRouteSetUp, AnotherRouteTakingPrecedenceEndsInCompatibilityModeWithNothingLeft) {
    LogCapture logs;
    for_128 = platform::ChosenRoute{3, "128.0.0.0/1 via 192.0.2.1 dev othervpn"};
    EXPECT_FALSE(set_up());
    EXPECT_TRUE(logs.contains("corvanta_core::engine", spdlog::level::warn,
                              "分流路由 128.0.0.0/1 未生效: 发往 192.0.0.1 的流量走的是路由 [128.0.0.0/1 via "
                              "192.0.2.1 dev othervpn]，而不是虚拟网卡"));
    EXPECT_TRUE(routes->routes.split_routes().empty());
    EXPECT_TRUE(routes->routes.bypass_routes().empty());
    EXPECT_FALSE(status.routes());
    // The local ranges were never added; the split routes were removed again.
    const auto added = added_routes();
    EXPECT_EQ(added, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "198.18.0.0/15"}));
    int deletes = 0;
    for (const auto& c : runner.commands()) deletes += c.args.size() > 1 && c.args[1] == "del";
    EXPECT_EQ(deletes, 3);
}

TEST_F(CaptureRouteSetUp, NoRouteAtAllOrAFailedCommandIsNoCaptureEither) {
    struct Case {
        const char* failing;  // an argument of the command that fails, or ""
        bool lookup_finds_nothing;
    } cases[] = {
        {"10.255.0.2/255.255.255.0", false},  // the address
        {"128.0.0.0/1", false},               // a split route
        {"", true},                           // the lookup finds no route
    };
    for (const auto& c : cases) {
        runner.clear();
        auto manager = std::make_shared<SharedRouteManager>("ctun0", runner, commands);
        std::string failing = c.failing;
        runner.respond_with([failing](const Command& cmd) -> base::Result<CommandOutput> {
            for (const auto& a : cmd.args)
                if (!failing.empty() && a == failing) return CommandOutput{2, "", "RTNETLINK answers: File exists"};
            return CommandOutput{};
        });
        if (c.lookup_finds_nothing) for_128.reset();
        EXPECT_FALSE(set_adapter_routes(manager, proto::CorvantaConfig{}, "10.255.0.2", kPhysical, kAdapter, lookup(),
                                        {}, status))
            << c.failing;
        EXPECT_TRUE(manager->routes.split_routes().empty()) << c.failing;
        EXPECT_FALSE(status.routes()) << c.failing;
    }
}

// While capture runs: split routes that went are added again, once each on
// record; when they cannot be restored, every route of the run goes and the
// answer is no capture; a run that is stopping is left alone.
TEST_F(CaptureRouteSetUp, SplitRoutesThatWentAreRestoredOrTheRunsRoutesGo) {
    ASSERT_TRUE(set_up());
    std::atomic<bool> active{true};
    const std::size_t added_at_start = added_routes().size();
    EXPECT_EQ(check(lookup(), active), true);
    EXPECT_EQ(added_routes().size(), added_at_start) << "added while every route was in place";

    // 128.0.0.0/1 was deleted: the default route answers until it is back.
    bool deleted = true;
    RouteLookup until_added = [&](const base::Ipv4Addr& a) -> std::optional<platform::ChosenRoute> {
        if (a.octets()[0] >= 128 && a.octets()[0] < 198 && deleted) {
            deleted = false;
            return platform::ChosenRoute{7, "default via 192.0.2.1 dev eth0"};
        }
        return platform::ChosenRoute{kAdapter, "dev ctun0"};
    };
    EXPECT_EQ(check(until_added, active), true);
    ASSERT_EQ(added_routes().size(), added_at_start + 1);
    EXPECT_EQ(added_routes().back(), "128.0.0.0/1");
    EXPECT_EQ(routes->routes.split_routes().size(), 3u);

    // Another route wins and adding does not help.
    for_128 = platform::ChosenRoute{3, "128.0.0.0/1 via 192.0.2.1 dev othervpn"};
    EXPECT_EQ(check(lookup(), active), false);
    EXPECT_TRUE(routes->routes.split_routes().empty());
    EXPECT_TRUE(routes->routes.bypass_routes().empty());

    active = false;
    const std::size_t commands = runner.commands().size();
    EXPECT_EQ(check(lookup(), active), true);
    EXPECT_EQ(runner.commands().size(), commands);
}

// `ip` that cannot start (no descriptor left for its pipes) says nothing
// about the routes: the check is "not made", and the capture's routes stay,
// whether the lookups fail from the first or only once a route that went
// was added again.
TEST_F(CaptureRouteSetUp, ACheckThatCouldNotBeMadeRemovesNothing) {
    for (const int working_lookups : {0, 1}) {
        SCOPED_TRACE(working_lookups);
        runner.clear();
        runner.respond_with([](const Command&) -> base::Result<CommandOutput> { return CommandOutput{}; });
        routes = std::make_shared<SharedRouteManager>("ctun0", runner, commands);
        ASSERT_TRUE(set_up());
        // The lookups run `ip` through a runner that starts nothing once it
        // is out of descriptors; before that, 0.0.0.0/1 is found gone.
        RecordingCommandRunner ip;
        int lookups = 0;
        ip.respond_with([&](const Command&) -> base::Result<CommandOutput> {
            if (lookups++ < working_lookups) return CommandOutput{0, "default via 192.0.2.1 dev eth0\n", ""};
            return base::Error::from_errno(EMFILE);
        });
        RouteLookup via_ip = [&ip](const base::Ipv4Addr& a) {
            return platform::route_via_ip(ip, a, [](const std::string&) -> std::uint32_t { return 7; });
        };
        runner.clear();
        std::atomic<bool> active{true};
        EXPECT_EQ(check(via_ip, active), std::nullopt);
        for (const auto& c : runner.commands())
            EXPECT_FALSE(c.args.size() > 1 && c.args[1] == "del") << "a route was removed";
        EXPECT_EQ(routes->routes.split_routes().size(), 3u);
    }
}

}  // namespace
}  // namespace corvanta::engine

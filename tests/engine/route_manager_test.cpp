/*
 * Checks which command lines RouteManager and cleanup_split_routes run, and which routes a manager
 * keeps on record, with the netsh command set and with iproute2's. The runner notes each command
 * in order and answers with success unless respond_with sets another reply; the tests then compare
 * its list with the expected one. A manager records a route once its add succeeds, and the record
 * decides what remove_all or the destructor deletes. Destruction therefore runs commands too, so a
 * test that expects those deletes ends the manager's scope before comparing.
 */
#include "engine/route_manager.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "fakes/recording_command_runner.hpp"
#include "support/log_capture.hpp"

namespace corvanta::engine {
namespace {

using base::Command;
using base::CommandOutput;
using testing::RecordingCommandRunner;
using testing::LogCapture;
using Args = std::vector<std::string>;

Command netsh(Args args) { return {"netsh", std::move(args)}; }
Command ip(Args args) { return {"ip", std::move(args)}; }

// The runner and the command set are members, so they outlive a RouteManager made in a test body,
// whose destructor still runs its deletes through them.
struct NetshRoutes : ::testing::Test {
    RecordingCommandRunner runner;
    platform::NetshRouteCommands commands;
};

// Pins every netsh argument and the order of the whole run: the settings and adds as called, then
// the deletes, split routes before bypass routes.
TEST_F(NetshRoutes, CommandLinesOfEveryOperation) {
    {
        RouteManager rm("CorvantaTun", runner, commands);
        ASSERT_TRUE(rm.set_address("10.255.0.2", "255.255.255.0"));
        ASSERT_TRUE(rm.set_dns("10.255.0.1"));
        ASSERT_TRUE(rm.add_route("0.0.0.0/1", 1));
        ASSERT_TRUE(rm.add_route("203.0.113.9", 5));
        ASSERT_TRUE(rm.add_bypass_route("203.0.113.7", 12, "192.168.1.1"));
        ASSERT_TRUE(rm.add_bypass_route("10.0.0.0/8", 12, "192.168.1.1"));
        EXPECT_EQ(rm.split_routes(), (std::vector<std::string>{"0.0.0.0/1", "203.0.113.9"}));
        EXPECT_EQ(rm.bypass_routes(), (std::vector<BypassRoute>{{"203.0.113.7/32", 12, "192.168.1.1"},
                                                                {"10.0.0.0/8", 12, "192.168.1.1"}}));
    }  // destruction deletes what was recorded
    std::vector<Command> expected = {
        netsh({"interface", "ipv4", "set", "address", "name=CorvantaTun", "source=static", "addr=10.255.0.2",
               "mask=255.255.255.0"}),
        netsh({"interface", "ipv4", "set", "dnsservers", "name=CorvantaTun", "source=static", "address=10.255.0.1",
               "validate=no"}),
        netsh({"interface", "ipv4", "add", "route", "prefix=0.0.0.0/1", "interface=CorvantaTun", "metric=1",
               "store=active"}),
        netsh({"interface", "ipv4", "add", "route", "prefix=203.0.113.9/32", "interface=CorvantaTun", "metric=5",
               "store=active"}),
        netsh({"interface", "ipv4", "add", "route", "prefix=203.0.113.7/32", "interface=12", "nexthop=192.168.1.1",
               "metric=1", "store=active"}),
        netsh({"interface", "ipv4", "add", "route", "prefix=10.0.0.0/8", "interface=12", "nexthop=192.168.1.1",
               "metric=1", "store=active"}),
        netsh({"interface", "ipv4", "delete", "route", "prefix=0.0.0.0/1", "interface=CorvantaTun"}),
        netsh({"interface", "ipv4", "delete", "route", "prefix=203.0.113.9", "interface=CorvantaTun"}),
        netsh({"interface", "ipv4", "delete", "route", "prefix=203.0.113.7/32", "interface=12"}),
        netsh({"interface", "ipv4", "delete", "route", "prefix=10.0.0.0/8", "interface=12"}),
    };
    EXPECT_EQ(runner.commands(), expected);
}

TEST_F(NetshRoutes, FailedRouteIsAnErrorAndNeitherRecordedNorDeleted) {
    // Exit code 1 alone does not decide the outcome: with "already exists" on stdout the add
    // counts as done and is recorded, with any other text it is an error. Prefixes not matched
    // here succeed.
    runner.respond_with([](const Command& c) -> base::Result<CommandOutput> {
        for (auto& a : c.args) {
            if (a.find("128.0.0.0") != std::string::npos) return CommandOutput{1, "", "Element not found.\r\n"};
            // What a killed run left behind: ours to record (and remove).
            if (a.find("198.18.0.0") != std::string::npos || a.find("203.0.113.7") != std::string::npos)
                return CommandOutput{1, "The object already exists.\r\n", ""};
        }
        return CommandOutput{};
    });
    RouteManager rm("CorvantaTun", runner, commands);
    ASSERT_TRUE(rm.add_route("0.0.0.0/1", 1));
    auto split = rm.add_route("128.0.0.0/1", 1);
    ASSERT_FALSE(split);
    // The chain runs from the outer step to the cause, and the tool's stderr loses its trailing
    // line break on the way into the message.
    EXPECT_EQ(split.error().chain(),
              (std::vector<std::string>{"执行 netsh add route 失败", "命令退出码 1: Element not found."}));
    // The same refused prefix through the bypass call gives that call's own step message, and it
    // must not reach the bypass record either.
    auto bypass = rm.add_bypass_route("128.0.0.0/1", 3, "192.0.2.1");
    ASSERT_FALSE(bypass);
    EXPECT_EQ(bypass.error().message(), "执行 netsh add bypass route 失败");
    ASSERT_TRUE(rm.add_route("198.18.0.0/15", 1));
    ASSERT_TRUE(rm.add_bypass_route("203.0.113.7", 3, "192.0.2.1"));
    EXPECT_EQ(rm.split_routes(), (std::vector<std::string>{"0.0.0.0/1", "198.18.0.0/15"}));
    EXPECT_EQ(rm.bypass_routes(), (std::vector<BypassRoute>{{"203.0.113.7/32", 3, "192.0.2.1"}}));
    const auto ran = runner.commands().size();
    rm.remove_leftovers();  // netsh routes carry no mark: nothing to run
    EXPECT_EQ(runner.commands().size(), ran);
    runner.clear();
    rm.remove_all();
    EXPECT_EQ(runner.commands(),
              (std::vector<Command>{
                  netsh({"interface", "ipv4", "delete", "route", "prefix=0.0.0.0/1", "interface=CorvantaTun"}),
                  netsh({"interface", "ipv4", "delete", "route", "prefix=198.18.0.0/15", "interface=CorvantaTun"}),
                  netsh({"interface", "ipv4", "delete", "route", "prefix=203.0.113.7/32", "interface=3"}),
              }));
    runner.clear();
    rm.remove_all();  // nothing left: no process at all
    EXPECT_TRUE(runner.commands().empty());
}

// Here the tool does not start at all, unlike an exit code other than 0. Each step then returns an
// error, set_dns included, although it forgives a tool that ran and failed.
TEST_F(NetshRoutes, StartFailuresAreErrorsWithTheStepAsContext) {
    runner.respond_with([](const Command&) -> base::Result<CommandOutput> { return base::Error::from_errno(2); });
    RouteManager rm("CorvantaTun", runner, commands);
    struct Case {
        base::VoidResult result;
        const char* message;
    };
    // The elements of a braced list are evaluated left to right, so the four calls run in this
    // order on the same manager.
    Case cases[] = {
        {rm.set_address("10.255.0.2", "255.255.255.0"), "执行 netsh 设置 IP失败"},
        {rm.set_dns("10.255.0.1"), "执行 netsh 设置 DNS 失败"},
        {rm.add_route("0.0.0.0/1", 1), "执行 netsh add route 失败"},
        {rm.add_bypass_route("203.0.113.7", 1, "192.0.2.1"), "执行 netsh add bypass route 失败"},
    };
    for (auto& c : cases) {
        ASSERT_FALSE(c.result) << c.message;
        EXPECT_EQ(c.result.error().chain(), (std::vector<std::string>{c.message, base::Error::from_errno(2).message()}));
    }
    // Nothing was recorded, so the destructor has nothing to delete through the runner that still
    // refuses every start.
    EXPECT_TRUE(rm.split_routes().empty());
    EXPECT_TRUE(rm.bypass_routes().empty());
}

TEST_F(NetshRoutes, FailedAddressIsAnErrorButFailedDnsIsOnlyAWarning) {
    LogCapture logs;
    // The byte 0xff can never occur in UTF-8. The log has to show it as the replacement character
    // U+FFFD, the bytes EF BF BD below, so that output in another encoding still gives a valid log
    // line.
    runner.respond_with([](const Command&) -> base::Result<CommandOutput> {
        return CommandOutput{1, "bad \xff output", "oops"};
    });
    RouteManager rm("CorvantaTun", runner, commands);
    auto addr = rm.set_address("10.255.0.2", "255.255.255.0");
    ASSERT_FALSE(addr);
    EXPECT_EQ(addr.error().message(), "执行 netsh 设置 IP失败");
    EXPECT_TRUE(rm.set_dns("10.255.0.1"));

    auto recs = logs.records("corvanta_core::route_manager");
    std::vector<std::pair<spdlog::level::level_enum, std::string>> got;
    for (auto& r : recs) got.emplace_back(r.level, r.text);
    using L = spdlog::level::level_enum;
    // Both steps log the same way, an info line before the command and a warning with its output
    // after it; only the returned result tells the fatal failure from the tolerated one.
    EXPECT_EQ(got, (std::vector<std::pair<L, std::string>>{
                       {L::info, "配置网卡 [CorvantaTun] IP: 10.255.0.2 / 255.255.255.0"},
                       {L::warn, "设置网卡 IP 输出: stdout=bad \xEF\xBF\xBD output, stderr=oops"},
                       {L::info, "配置网卡 [CorvantaTun] DNS 服务器: 10.255.0.1"},
                       {L::warn, "设置网卡 DNS 输出: stdout=bad \xEF\xBF\xBD output, stderr=oops"},
                   }));
}

TEST_F(NetshRoutes, BypassLogShowsTheCidr) {
    LogCapture logs;
    RouteManager rm("CorvantaTun", runner, commands);
    ASSERT_TRUE(rm.add_route("0.0.0.0/1", 1));
    ASSERT_TRUE(rm.add_bypass_route("203.0.113.7", 12, "192.168.1.1"));
    auto recs = logs.records("corvanta_core::route_manager");
    // An ASSERT, because the lines below index both records. The log is read while the manager
    // still lives, so nothing its destructor logs can add to the count.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].level, spdlog::level::debug);
    EXPECT_EQ(recs[0].text, "添加分流路由: 0.0.0.0/1 -> [CorvantaTun]");
    EXPECT_EQ(recs[1].text, "添加直连旁路路由: 203.0.113.7/32 -> 网卡 [12] 网关 [192.168.1.1]");
}

TEST_F(NetshRoutes, BypassRoutesAreRecordedOncePerPrefixAndRemovedOneByOne) {
    RouteManager rm("CorvantaTun", runner, commands);
    // Taken while the record is still empty, yet it shows later adds and removals: it is the
    // manager's live record, not a copy made at this point.
    const auto record = rm.bypass_record();
    ASSERT_TRUE(rm.add_bypass_route("203.0.113.7", 12, "192.168.1.1"));
    ASSERT_TRUE(rm.add_bypass_route("203.0.113.8", 12, "192.168.1.1"));
    // With its prefix length added, the first call's bare address equals this CIDR, so the record
    // keeps one entry for the two calls.
    ASSERT_TRUE(rm.add_bypass_route("203.0.113.7/32", 12, "192.168.1.1"));  // the same route again
    EXPECT_EQ(record->routes(), (std::vector<BypassRoute>{{"203.0.113.7/32", 12, "192.168.1.1"},
                                                          {"203.0.113.8/32", 12, "192.168.1.1"}}));
    runner.clear();
    rm.remove_bypass_route("203.0.113.7/32");
    rm.remove_bypass_route("203.0.113.7/32");  // gone already: nothing to run
    rm.remove_bypass_route("10.0.0.0/8");      // never added
    EXPECT_EQ(runner.commands(), (std::vector<Command>{netsh({"interface", "ipv4", "delete", "route",
                                                              "prefix=203.0.113.7/32", "interface=12"})}));
    EXPECT_EQ(rm.bypass_routes(), (std::vector<BypassRoute>{{"203.0.113.8/32", 12, "192.168.1.1"}}));
    runner.clear();
    rm.remove_all();
    EXPECT_EQ(runner.commands().size(), 1u);
    EXPECT_TRUE(record->routes().empty()) << "the clean-up would delete what is gone already";
}

TEST(StatelessCleanup, RemovesSplitRoutesOnlyOnOurAdapterAndEveryBypassRouteOfOurs) {
    RecordingCommandRunner runner;
    // Every delete reports failure, as when a route is not there. The clean-up must still go
    // through its whole list.
    runner.respond_with([](const Command&) -> base::Result<CommandOutput> { return CommandOutput{1, "", ""}; });
    // What the run's record holds: netsh routes carry no mark of ours, so
    // the record is all that finds them.
    const std::vector<BypassRoute> bypasses{{"203.0.113.7/32", 12, "192.168.1.1"}, {"10.0.0.0/8", 12, "192.168.1.1"}};
    platform::NetshRouteCommands netsh_cmds;
    // For netsh this makes 3 fixed prefixes times 2 adapter names, the given one and "Corvanta",
    // plus one delete for each recorded bypass route: 6 + 2 = 8 commands.
    cleanup_split_routes(runner, netsh_cmds, "CorvantaTun", bypasses);
    std::vector<Command> expected;
    for (const char* p : {"0.0.0.0/1", "128.0.0.0/1", "198.18.0.0/15"}) {
        expected.push_back(netsh({"interface", "ipv4", "delete", "route", std::string("prefix=") + p,
                                  "interface=CorvantaTun"}));
        expected.push_back(netsh({"interface", "ipv4", "delete", "route", std::string("prefix=") + p,
                                  "interface=Corvanta"}));
    }
    expected.push_back(netsh({"interface", "ipv4", "delete", "route", "prefix=203.0.113.7/32", "interface=12"}));
    expected.push_back(netsh({"interface", "ipv4", "delete", "route", "prefix=10.0.0.0/8", "interface=12"}));
    EXPECT_EQ(runner.commands(), expected);

    runner.clear();
    // The given name is already "Corvanta", so the second name adds nothing: 3 deletes rather than
    // 6, and none for the empty bypass list.
    cleanup_split_routes(runner, netsh_cmds, "Corvanta", {});
    EXPECT_EQ(runner.commands().size(), 3u);

    // iproute2 routes carry our mark: every one of ours goes, recorded or
    // not (a hot update's, a killed run's).
    runner.clear();
    platform::IprouteRouteCommands ip_cmds(nullptr, false);
    // With iproute2 there is no second adapter name, and the two recorded bypass routes get no
    // deletes of their own: one flush by mark covers them, which makes 3 + 1 = 4 commands.
    cleanup_split_routes(runner, ip_cmds, "ctun0", bypasses);
    EXPECT_EQ(runner.commands(),
              (std::vector<Command>{ip({"route", "del", "0.0.0.0/1", "dev", "ctun0", "proto", "142"}),
                                    ip({"route", "del", "128.0.0.0/1", "dev", "ctun0", "proto", "142"}),
                                    ip({"route", "del", "198.18.0.0/15", "dev", "ctun0", "proto", "142"}),
                                    ip({"-4", "route", "flush", "proto", "142"})}));

    // A run that never had an adapter of its own (another instance holds
    // it) names none, and touches nothing.
    runner.clear();
    // An empty name stops the clean-up before the bypass routes too: neither the flush by mark nor
    // the deletes from the record may run, as those routes could be the other instance's.
    cleanup_split_routes(runner, ip_cmds, "", bypasses);
    cleanup_split_routes(runner, netsh_cmds, "", bypasses);
    EXPECT_TRUE(runner.commands().empty());
}

TEST(LinuxRoutes, IprouteCommandLines) {
    RecordingCommandRunner runner;
    // The first argument turns an interface index into a device name, known here only for index 7.
    // The second, true, lets set_dns run resolvectl; with false it runs nothing.
    platform::IprouteRouteCommands commands(
        [](std::uint32_t i) -> std::optional<std::string> {
            if (i == 7) return "veth0";
            return std::nullopt;
        },
        true);
    {
        RouteManager rm("ctun0", runner, commands);
        ASSERT_TRUE(rm.set_address("10.255.0.2", "255.255.255.0"));
        ASSERT_TRUE(rm.set_dns("10.255.0.1"));
        ASSERT_TRUE(rm.add_route("198.18.0.0/15", 1));
        ASSERT_TRUE(rm.add_bypass_route("203.0.113.7", 7, "192.0.2.1"));
        // Without a name for index 9 the command leaves out "dev" and relies on the gateway alone;
        // the add still succeeds, and its delete has the same form.
        ASSERT_TRUE(rm.add_bypass_route("10.0.0.0/8", 9, "192.0.2.1"));  // index without a name
        // The flush goes by mark alone, so on a real system it would also take the routes just
        // added, and a caller has to run it before adding its own. The record is untouched: the
        // three deletes still follow at destruction.
        rm.remove_leftovers();
    }
    // Every route carries our protocol mark, so that a later start can find
    // what a killed run left, and no delete can hit a route that is not ours.
    std::vector<Command> expected = {
        ip({"addr", "replace", "10.255.0.2/255.255.255.0", "dev", "ctun0"}),
        {"resolvectl", {"dns", "ctun0", "10.255.0.1"}},
        ip({"route", "add", "198.18.0.0/15", "dev", "ctun0", "metric", "1", "proto", "142"}),
        ip({"route", "add", "203.0.113.7/32", "via", "192.0.2.1", "dev", "veth0", "metric", "1", "proto", "142"}),
        ip({"route", "add", "10.0.0.0/8", "via", "192.0.2.1", "metric", "1", "proto", "142"}),
        ip({"-4", "route", "flush", "proto", "142"}),
        ip({"route", "del", "198.18.0.0/15", "dev", "ctun0", "proto", "142"}),
        ip({"route", "del", "203.0.113.7/32", "via", "192.0.2.1", "dev", "veth0", "metric", "1", "proto", "142"}),
        ip({"route", "del", "10.0.0.0/8", "via", "192.0.2.1", "metric", "1", "proto", "142"}),
    };
    EXPECT_EQ(runner.commands(), expected);
}

// The stop must take every route away even while the process is short of
// descriptors: a delete whose tool could not start is tried again (a delete
// that ran is done, whatever it said), and what still cannot go stays on
// record for the next clean-up instead of being forgotten.
TEST(LinuxRoutes, RemovalRetriesDeletesThatCouldNotStart) {
    struct Case {
        const char* what;
        int start_failures;  // of the first deletes; -1: every one
        std::size_t left;
    } cases[] = {
        {"every delete starts", 0, 0},
        {"some start only after a while", 6, 0},
        {"none ever starts", -1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        RecordingCommandRunner runner;
        platform::IprouteRouteCommands commands(nullptr, false);
        RouteManager rm("ctun0", runner, commands);
        // The adds come before respond_with below, so they get the default success and all three
        // routes are on record when the removal starts.
        ASSERT_TRUE(rm.add_route("0.0.0.0/1", 1));
        ASSERT_TRUE(rm.add_route("128.0.0.0/1", 1));
        ASSERT_TRUE(rm.add_bypass_route("10.0.0.0/8", 9, "192.0.2.1"));
        int failures = 0;
        runner.respond_with([&](const Command& cmd) -> base::Result<CommandOutput> {
            // In an ip command line the verb is the second argument, so args[1] picks out the
            // deletes here and in the count below.
            if (cmd.args[1] != "del") return CommandOutput{};
            if (c.start_failures < 0 || failures < c.start_failures) {
                ++failures;
                // EMFILE is the errno of a process that has used up its descriptors, so the tool
                // never started and the route may still be there.
                return base::Error::from_errno(EMFILE);
            }
            // Deleted already (by hand, say): it ran, so it is done.
            return CommandOutput{2, "", "RTNETLINK answers: No such process\n"};
        });
        rm.remove_all();
        // The sum covers both records, because split and bypass routes are kept back in the same
        // way.
        EXPECT_EQ(rm.split_routes().size() + rm.bypass_routes().size(), c.left);
        int deletes = 0;
        for (const auto& cmd : runner.commands()) deletes += cmd.args[1] == "del";
        if (c.start_failures >= 0) EXPECT_EQ(deletes, 3 + c.start_failures);
        if (c.start_failures < 0) EXPECT_EQ(deletes, 3 * RouteManager::kRemoveRounds) << "not bounded";
        // The warning must appear exactly when routes are left over: six failures that were made
        // good by retries log nothing. It names the split routes first, then the bypass route.
        EXPECT_EQ(logs.contains("corvanta_core::route_manager", spdlog::level::warn,
                                "删除路由的命令无法启动，3 条路由暂未删除 (下次清理时重试): 0.0.0.0/1, "
                                "128.0.0.0/1, 10.0.0.0/8"),
                  c.left > 0);
        // In the last case three routes are still on record, so the destructor of `rm` runs their
        // deletes. `rm` is declared before `failures` and outlives it, so the handler that refers
        // to `failures` has to be replaced before the scope ends.
        runner.respond_with([](const Command&) -> base::Result<CommandOutput> { return CommandOutput{}; });
    }
}

TEST(LinuxRoutes, NoPerLinkDnsOutsideTheHostNamespace) {
    RecordingCommandRunner runner;
    platform::IprouteRouteCommands commands(nullptr, false);
    RouteManager rm("ctun0", runner, commands);
    // Leaving out the DNS step counts as success, so a caller needs no special case for a command
    // set without per-link DNS.
    EXPECT_TRUE(rm.set_dns("10.255.0.1"));
    EXPECT_TRUE(runner.commands().empty());
}

}  // namespace
}  // namespace corvanta::engine

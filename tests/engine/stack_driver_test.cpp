// The stack driver: its outcome records and the fail-safe that restores the
// routes when the stack stops while the engine still runs.
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/capture_setup.hpp"
#include "engine/packet_pumps.hpp"
#include "fakes/recording_command_runner.hpp"
#include "platform/route_commands.hpp"
#include "stack/panic.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"

namespace corvanta::engine {
namespace {

using testing::LogCapture;

enum class Ending { Normal, Error, Panic, Unknown };

// One row of the table. `engine_running` sets the starting flag and also picks the expectations:
// true means the clean-up ran, one command was issued and three records were logged; false means
// none, zero and one.
struct DriverCase {
    const char* name;
    Ending ending;
    bool engine_running;
    const char* outcome;  // the first record
};

class StackDriver : public ::testing::TestWithParam<DriverCase> {};

TEST_P(StackDriver, LogsTheOutcomeAndFallsBackOnlyWhileTheEngineRuns) {
    const DriverCase c = GetParam();
    LogCapture logs;
    testing::RecordingCommandRunner runner;
    platform::NetshRouteCommands commands;
    auto routes = std::make_shared<SharedRouteManager>("CorvantaTun", runner, commands);
    // Gives the fail-safe a split route to remove; with an empty list the command count below
    // could not tell the two states apart.
    ASSERT_TRUE(routes->routes.add_route("0.0.0.0/1", 1));
    // Drops whatever add_route recorded, so the later count covers only commands issued by the
    // driver.
    runner.clear();
    bool split_cleanup = false;
    auto running = std::make_shared<std::atomic<bool>>(c.engine_running);
    auto capture = std::make_shared<CaptureFlag>();
    capture->set(true);

    // The body reads `ending` from the closure, not from the coroutine frame, so the callable must
    // outlive the coroutine it returns.
    StackRun run = [ending = c.ending]() -> asio::awaitable<base::VoidResult> {
        switch (ending) {
        case Ending::Normal:
            co_return base::ok();
        case Ending::Error:
            co_return base::Error("device gone");
        case Ending::Panic:
            throw brindle::StackPanic("handle does not refer to a valid socket");
        case Ending::Unknown:
            // An int is not a std::exception and carries no message, so the expected record ends
            // in a fixed text instead.
            throw 42;
        }
        co_return base::ok();
    };
    testing::run_coroutine(stack_driver_task(run, running, capture, routes, [&] { split_cleanup = true; }));

    // Capture must be off after every ending, including those at shutdown where the routes stay
    // untouched.
    EXPECT_FALSE(capture->on());
    auto records = logs.records("corvanta_core::engine");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].text, c.outcome);
    EXPECT_EQ(split_cleanup, c.engine_running);
    // For ErrorWhileRunning the one route added above costs one command and leaves the list empty;
    // for NormalAtShutdown no command runs and the route is still listed.
    EXPECT_EQ(runner.commands().size(), c.engine_running ? 1u : 0u);  // the recorded split route
    EXPECT_EQ(routes->routes.split_routes().empty(), c.engine_running);
    if (c.engine_running) {
        // Fatal on mismatch, because the checks below index records 1 and 2.
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[1].level, spdlog::level::warn);
        EXPECT_NE(records[1].text.find("Fail-Safe"), std::string::npos);
        EXPECT_EQ(records[2].text, "✅ 系统物理路由已恢复，全系统网络已确保正常连通。");
    } else {
        EXPECT_EQ(records.size(), 1u);
    }
}

// The last argument names each test after its row, so names must be unique and hold only
// characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Endings, StackDriver,
    ::testing::Values(DriverCase{"NormalWhileRunning", Ending::Normal, true, "Brindle 核心协议栈已正常终止"},
                      DriverCase{"NormalAtShutdown", Ending::Normal, false, "Brindle 核心协议栈已正常终止"},
                      DriverCase{"ErrorWhileRunning", Ending::Error, true,
                                 "Brindle 核心协议栈驱动异常退出: device gone"},
                      DriverCase{"PanicWhileRunning", Ending::Panic, true,
                                 "Brindle 核心协议栈捕获到未处理异常: handle does not refer to a valid socket"},
                      DriverCase{"UnknownPanicAtShutdown", Ending::Unknown, false,
                                 "Brindle 核心协议栈捕获到未处理异常: 未知 Panic"}),
    [](const ::testing::TestParamInfo<DriverCase>& info) { return std::string(info.param.name); });

TEST(EngineStartHelpers, AdapterAddressAndMtu) {
    EXPECT_EQ(adapter_ip_text("10.255.0.2/24"), "10.255.0.2");
    EXPECT_EQ(adapter_ip_text("10.255.0.2/16"), "10.255.0.2");
    EXPECT_EQ(adapter_ip_text("10.255.0.2"), "10.255.0.2");

    LogCapture logs;
    EXPECT_EQ(clamp_mtu(1500), 1500);
    // 576 is the lowest value that passes unchanged and unlogged; 68 is raised to it with one
    // warning.
    EXPECT_EQ(clamp_mtu(576), 576);
    EXPECT_TRUE(logs.records().empty());
    EXPECT_EQ(clamp_mtu(68), 576);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, spdlog::level::warn);
}

}  // namespace
}  // namespace corvanta::engine

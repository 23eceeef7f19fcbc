// The fail-safe for real: in a namespace of the test's own, the adapter gets
// its address and split routes through iproute2; then the user-space stack
// ends while the engine still runs, and the stack driver must take every
// split route away again.
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/packet_pumps.hpp"
#include "engine/runtime.hpp"
#include "netstack/stack_builder.hpp"
#include "platform/process_runner.hpp"
#include "platform/tun_adapter.hpp"
#include "support/log_capture.hpp"
#include "support/network_namespace.hpp"

namespace corvanta::engine {
namespace {

using testing::LogCapture;
using testing::ScopedNetworkNamespace;

// Checks that the split routes vanish when the user-space stack ends on its own. The test puts
// real routes on a TUN device, runs the stack's runner inside the stack driver on an io_context
// thread, then drops the packet sink so that the runner finishes. The running flag stays true
// throughout, which makes this an unexpected end and not a normal stop. Joining the thread waits
// for the driver and its clean-up, so the flag, log and routing table are read only after that.
std::string routes_text() {
    auto out = platform::system_command_runner().run({"ip", {"-4", "route", "show", "table", "main"}});
    return out ? out->stdout_text : std::string();
}

TEST(FailSafeNetns, AStackThatEndsWhileTheEngineRunsTakesTheSplitRoutesAway) {
    ScopedNetworkNamespace ns("cv-fail-safe-" + std::to_string(::getpid()));
    ASSERT_TRUE(ns.created());
    ASSERT_TRUE(ns.run_inside([] {
        LogCapture logs(spdlog::level::info);
        auto opened = platform::open_tun_adapter({"cvfs0", "Corvanta", "wintun.dll", 1500});
        ASSERT_TRUE(opened) << opened.error().debug();
        auto routes = std::make_shared<SharedRouteManager>("cvfs0", platform::system_command_runner(),
                                                           platform::host_route_commands());
        auto runtime = std::make_shared<Runtime>();
        runtime->capture().set_adapter_name("cvfs0");
        {
            std::lock_guard g(routes->mu);
            ASSERT_TRUE(routes->routes.set_address("10.255.0.2", "255.255.255.0"));
            for (const char* p : {"0.0.0.0/1", "128.0.0.0/1", "198.18.0.0/15"}) ASSERT_TRUE(routes->routes.add_route(p, 1));
        }
        // Shows that the routes were there to begin with; otherwise their absence at the end would
        // prove nothing.
        ASSERT_NE(routes_text().find("0.0.0.0/1 dev cvfs0"), std::string::npos) << routes_text();

        auto built = netstack::StackBuilder().mtu(1500).build();
        ASSERT_TRUE(built);
        auto runner = std::make_shared<netstack::StackRunner>(std::move(*built->runner));
        auto halves = std::move(built->stack).split();
        auto running = std::make_shared<std::atomic<bool>>(true);
        auto capture = std::make_shared<CaptureFlag>();
        // Capture starts switched on, so finding it off at the end is the driver's doing.
        capture->set(true);

        asio::io_context io;
        // Spawned before the thread starts: run() returns at once when the io_context has no work.
        asio::co_spawn(io,
                       stack_driver_task([runner] { return runner->run(); }, running, capture, routes,
                                         [runtime] { runtime->cleanup_split_routes(); }),
                       asio::detached);
        std::thread t([&] { io.run(); });
        // The packet side goes away while the engine runs: the stack ends.
        { auto sink = std::move(halves.sink); }
        // No work guard holds the io_context, so run() returns, and the thread ends, once the
        // driver has finished.
        t.join();

        EXPECT_FALSE(capture->on());
        const auto texts = logs.texts("corvanta_core::engine");
        // Exactly three records at info or above, in this order: the stack's end, the fail-safe
        // notice and the recovery. One more message from this logger would fail the test.
        ASSERT_EQ(texts.size(), 3u);
        EXPECT_EQ(texts[0], "Brindle 核心协议栈已正常终止");
        EXPECT_NE(texts[1].find("Fail-Safe"), std::string::npos);
        EXPECT_EQ(texts[2], "✅ 系统物理路由已恢复，全系统网络已确保正常连通。");
        const std::string after = routes_text();
        // Only the split prefixes are looked for, because the adapter still has its address and
        // with it the connected route.
        for (const char* p : {"0.0.0.0/1", "128.0.0.0/1", "198.18.0.0/15"})
            EXPECT_EQ(after.find(p), std::string::npos) << after;
    }));
}

}  // namespace
}  // namespace corvanta::engine

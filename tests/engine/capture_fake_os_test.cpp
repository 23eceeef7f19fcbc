// The engine's capture set-up and clean-up driven through fake OS services: no
// adapter, no route tools, no namespace. What the engine does to the system
// is read from the recorded commands.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/capture_setup.hpp"
#include "engine/engine.hpp"
#include "engine/outbound_reload.hpp"
#include "engine/runtime.hpp"
#include "fakes/fake_os_services.hpp"
#include "support/log_capture.hpp"

namespace corvanta::engine {
namespace {

using testing::FakeOs;
using testing::kAdapterIndex;
using testing::kCard;

proto::CorvantaConfig ctun0_config() {
    proto::CorvantaConfig config;
    config.tun.name = "ctun0";
    config.tun.address = "10.255.0.2/24";
    return config;
}

// An engine over the given services, its run on a thread of its own.
struct RunningEngine {
    explicit RunningEngine(OsServices services) : runtime(std::make_shared<Runtime>(std::move(services))) {}
    ~RunningEngine() {
        if (!thread.joinable()) return;
        if (!stopped) (void)stop();
        thread.join();
    }

    void start(proto::CorvantaConfig config = ctun0_config()) {
        auto made = Engine::from_config(std::move(config), runtime);
        ASSERT_TRUE(made) << made.error().debug();
        engine.emplace(std::move(*made));
        auto [tx, rx] = base::make_broadcast();
        shutdown.emplace(std::move(tx));
        finished = asio::co_spawn(io, engine->run(std::move(rx)), asio::use_future);
        thread = std::thread([this] { io.run(); });
    }
    // Whether the capture came up within a bound that holds on a busy machine.
    bool wait_for_capture() const {
        for (int i = 0; i < 1000 && !runtime->capture_active(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return runtime->capture_active();
    }
    // Sends the shutdown signal; the run's outcome once it has ended.
    base::VoidResult stop() {
        stopped = true;
        (void)shutdown->send();
        return finished.get();
    }

    std::shared_ptr<Runtime> runtime;
    std::optional<Engine> engine;
    std::optional<base::BroadcastSender> shutdown;
    asio::io_context io;
    std::future<base::VoidResult> finished;
    bool stopped = false;
    // Ends once the workers have ended with the session and the running
    // flag, and the route check with its next tick.
    std::thread thread;
};

TEST(CaptureWithFakeOs, AFullRunCapturesThroughTheGivenServicesAndTakesItsRoutesBack) {
    testing::LogCapture logs;
    FakeOs os;
    RunningEngine run(os.services());
    ASSERT_NO_FATAL_FAILURE(run.start());
    const std::shared_ptr<Runtime>& runtime = run.runtime;

    bool captured = false;
    for (int i = 0; i < 1000 && !captured; ++i) {
        captured = runtime->capture_active();
        if (!captured) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(captured) << "the capture did not start";
    EXPECT_TRUE(runtime->engine_running());
    ASSERT_EQ(os.opened.size(), 1u);
    EXPECT_EQ(os.opened[0].name, "ctun0");
    EXPECT_EQ(runtime->capture().physical_card(), kCard.if_index);
    ASSERT_TRUE(runtime->capture().routes());
    EXPECT_EQ(runtime->capture().routes()->physical, kCard);
    const std::vector<std::string> split{"0.0.0.0/1", "128.0.0.0/1", "198.18.0.0/15"};
    const std::vector<std::string> added = os.routes("add");
    ASSERT_GE(added.size(), split.size());
    EXPECT_EQ(std::vector<std::string>(added.begin(), added.begin() + 3), split);

    os.runner->clear();
    ASSERT_TRUE(run.stop());
    EXPECT_FALSE(runtime->engine_running());
    EXPECT_FALSE(runtime->capture_active());
    EXPECT_EQ(runtime->capture().physical_card(), 0u);
    EXPECT_FALSE(runtime->capture().routes());
    // Every route the run added goes again, through the same runner.
    std::vector<std::string> deleted = os.routes("del");
    for (const auto& prefix : added)
        EXPECT_NE(std::find(deleted.begin(), deleted.end(), prefix), deleted.end()) << prefix << " stayed";
}

// The route check that cannot start `ip` (the process is out of
// descriptors) does not know whether the routes are there: the capture and
// its routes stay, and the check is tried again later.
TEST(CaptureWithFakeOs, ARouteCheckThatCannotBeMadeKeepsTheCapture) {
    testing::LogCapture logs;
    FakeOs os;
    OsServices services = os.services();
    std::atomic<int> lookups{0};
    // The set-up's three lookups work; every later one cannot be made.
    services.route_to = [&lookups](const base::Ipv4Addr&) -> platform::RouteLookupResult {
        if (lookups++ < 3) return platform::ChosenRoute{kAdapterIndex, "dev ctun0"};
        return base::Error::from_errno(EMFILE);
    };
    RunningEngine run(std::move(services));
    ASSERT_NO_FATAL_FAILURE(run.start());

    // The first check comes after its period (5 s).
    auto told = [&] {
        return logs.text("corvanta_core::engine").find("暂时无法检查分流路由") != std::string::npos;
    };
    for (int i = 0; i < 3000 && !told(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(told()) << logs.text("corvanta_core::engine");
    EXPECT_GT(lookups.load(), 3);
    EXPECT_TRUE(run.runtime->capture_active());
    EXPECT_TRUE(os.routes("del").empty()) << "a route went while the capture runs";

    ASSERT_TRUE(run.stop());
    EXPECT_FALSE(os.routes("del").empty());
}

// With a proxy outbound whose server is "proxy.example", or without.
proto::CorvantaConfig with_proxy(bool proxy) {
    proto::CorvantaConfig config = ctun0_config();
    config.outbounds = {{"direct", proto::OutboundProtocol::direct()}};
    if (proxy) config.outbounds.push_back({"named", proto::OutboundProtocol::socks5({"proxy.example", 1080, {}, {}})});
    return config;
}

// The prefixes added more often than deleted: what stays.
std::vector<std::string> left_behind(const FakeOs& os) {
    std::vector<std::string> added = os.routes("add"), left;
    std::vector<std::string> deleted = os.routes("del");
    for (const auto& prefix : added) {
        auto d = std::find(deleted.begin(), deleted.end(), prefix);
        if (d == deleted.end()) {
            left.push_back(prefix);
        } else {
            deleted.erase(d);
        }
    }
    return left;
}

TEST(CaptureWithFakeOs, BypassRoutesAvoidOurAddressesFollowReloadsAndAllGoAtTheStop) {
    testing::LogCapture logs;
    FakeOs os;
    RunningEngine run(os.services());
    ASSERT_NO_FATAL_FAILURE(run.start(with_proxy(true)));
    ASSERT_TRUE(run.wait_for_capture());
    const auto host_routes = [&os](std::size_t from) {
        std::vector<std::string> out;
        for (const auto& p : os.routes("add", from))
            if (p.ends_with("/32")) out.push_back(p);
        return out;
    };
    EXPECT_EQ(host_routes(0), (std::vector<std::string>{"203.0.113.7/32"}));

    std::size_t from = os.ran();
    reload_outbounds(*run.runtime, with_proxy(false));  // the outbound deleted
    EXPECT_EQ(os.routes("del", from), (std::vector<std::string>{"203.0.113.7/32"}));
    EXPECT_TRUE(os.routes("add", from).empty());

    from = os.ran();
    os.proxy_example.push_back(base::Ipv4Addr(198, 19, 255, 254));
    reload_outbounds(*run.runtime, with_proxy(true));
    reload_outbounds(*run.runtime, with_proxy(true));  // nothing new: nothing to do
    EXPECT_EQ(host_routes(from), (std::vector<std::string>{"203.0.113.7/32"}));
    EXPECT_TRUE(os.routes("del", from).empty());

    from = os.ran();
    ASSERT_TRUE(run.stop());
    EXPECT_TRUE(left_behind(os).empty()) << "routes added and never deleted";
    const auto deleted = os.routes("del", from);
    EXPECT_NE(std::find(deleted.begin(), deleted.end(), "203.0.113.7/32"), deleted.end());
    // A reload after the stop adds nothing.
    from = os.ran();
    reload_outbounds(*run.runtime, with_proxy(true));
    EXPECT_TRUE(os.routes("add", from).empty());
}

// The exit, restart and crash paths run the stateless clean-up, also while
// a run holds its routes: netsh routes carry no mark of ours, so it finds
// the bypass routes through the run's record.
TEST(CaptureWithFakeOs, TheStatelessCleanUpRemovesTheRunsBypassRoutesWithoutTheirManager) {
    testing::LogCapture logs;
    FakeOs os;
    os.commands = std::make_shared<platform::NetshRouteCommands>();
    RunningEngine run(os.services());
    ASSERT_NO_FATAL_FAILURE(run.start(with_proxy(true)));
    ASSERT_TRUE(run.wait_for_capture());
    const base::Command delete_bypass{"netsh", {"interface", "ipv4", "delete", "route", "prefix=203.0.113.7/32",
                                                "interface=" + std::to_string(kCard.if_index)}};
    const base::Command delete_local{"netsh", {"interface", "ipv4", "delete", "route", "prefix=10.0.0.0/8",
                                               "interface=" + std::to_string(kCard.if_index)}};
    os.runner->clear();
    auto routes = run.runtime->capture().routes();
    ASSERT_TRUE(routes);
    {
        std::lock_guard held(routes->manager->mu);  // a run stuck in a route command
        run.runtime->cleanup_split_routes();
    }
    const auto ran = os.runner->commands();
    EXPECT_NE(std::find(ran.begin(), ran.end(), delete_bypass), ran.end());
    EXPECT_NE(std::find(ran.begin(), ran.end(), delete_local), ran.end());
    ASSERT_TRUE(run.stop());
}

struct CompatibilityCase {
    const char* name;
    bool card;
    bool open_fails;
    bool held;
    std::size_t opens;
    const char* adapter_after;  // the clean-up's adapter
};

class CaptureCompatibility : public ::testing::TestWithParam<CompatibilityCase> {};

TEST_P(CaptureCompatibility, StaysWithoutCaptureAndTouchesNoRoute) {
    const CompatibilityCase c = GetParam();
    testing::LogCapture logs;
    FakeOs os;
    if (!c.card) os.card.reset();
    os.open_fails = c.open_fails;
    os.held = c.held;
    auto runtime = std::make_shared<Runtime>(os.services());
    auto engine = Engine::from_config(ctun0_config(), runtime);
    ASSERT_TRUE(engine) << engine.error().debug();
    asio::io_context io;

    const CaptureHandles handles = set_up_capture(*engine, io.get_executor());
    EXPECT_FALSE(handles.session);
    EXPECT_FALSE(runtime->capture_active());
    EXPECT_EQ(os.opened.size(), c.opens);
    EXPECT_TRUE(os.routes("add").empty());
    EXPECT_EQ(runtime->capture().adapter_name(), c.adapter_after);
    EXPECT_EQ(runtime->capture().physical_card(), c.card ? kCard.if_index : 0u);
    // The card index reaches the outbounds of every test in this program.
    runtime->capture().withdraw_physical_card();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureCompatibility,
    ::testing::Values(CompatibilityCase{"NoPhysicalCard", false, false, false, 0, "ctun0"},
                      CompatibilityCase{"AdapterDoesNotOpen", true, true, false, 1, "ctun0"},
                      CompatibilityCase{"AdapterHeldByAnotherInstance", true, true, true, 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvanta::engine

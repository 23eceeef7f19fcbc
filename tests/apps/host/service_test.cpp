// The service's life driven through fake OS services (no adapter, no route
// tools, no namespace): start, reload, a route check that finds the split
// routes gone for good, stop and start again, with what the engine did to
// the system read from the recorded commands.
#include "apps/host/service.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "control/state/api_state.hpp"
#include "control/system/process_actions.hpp"
#include "engine/runtime.hpp"
#include "fakes/fake_os_services.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "proxy/dispatcher.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::apps::host {
namespace {

using testing::FakeOs;
using testing::kAdapterIndex;

constexpr const char* kTun = "tun:\n  name: ctun0\n  address: 10.255.0.2/24\ndns: {}\nrules: []\n";

// The run time the engine runs on: one worker of its own.
struct Workers {
    Workers() : thread([this] { io.run(); }) {}
    ~Workers() {
        guard.reset();
        thread.join();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
};

// Polls `done` with a bound that holds on a busy machine.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

bool every_one_gone(const std::vector<std::string>& added, const std::vector<std::string>& deleted) {
    return std::all_of(added.begin(), added.end(), [&](const std::string& prefix) {
        return std::find(deleted.begin(), deleted.end(), prefix) != deleted.end();
    });
}

TEST(ServiceLife, StartReloadAFailedRouteCheckStopAndStartAgain) {
    testing::LogCapture logs;
    testing::TempFolder folder;
    folder.write("config.yaml", std::string(kTun) + "outbounds: []\n");
    FakeOs os;
    engine::OsServices services = os.services();
    // The split routes lead into the adapter until the test says otherwise.
    auto routes_elsewhere = std::make_shared<std::atomic<bool>>(false);
    services.route_to = [routes_elsewhere](const base::Ipv4Addr&) {
        if (routes_elsewhere->load()) return platform::ChosenRoute{7, "via 192.0.2.1 dev eth0"};
        return platform::ChosenRoute{kAdapterIndex, "dev ctun0"};
    };
    auto service = Service::create(std::move(services), std::make_shared<testing::FakeProcessSniffer>());
    control::ApiServer::Options options;
    options.work_dir = folder.path();
    options.probe_limits = {std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)};
    ASSERT_TRUE(service->make_api(0, options));
    const std::shared_ptr<engine::Runtime> runtime = service->runtime();
    Workers workers;
    EXPECT_EQ(service->state(), EngineState::stopped);

    ASSERT_TRUE(service->start(workers.io.get_executor()));
    auto again = service->start(workers.io.get_executor());
    ASSERT_FALSE(again) << "a second start while the engine runs";
    EXPECT_NE(again.error().message().find("cannot become starting"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return runtime->capture_active(); })) << logs.text("corvanta_core::engine");
    EXPECT_TRUE(eventually([&] { return service->state() == EngineState::running; }));
    EXPECT_EQ(os.opened.size(), 1u);
    // The adapter at .2 is given the .1 host of its subnet as DNS server.
    EXPECT_NE(logs.text("corvanta_core::route_manager").find("DNS 服务器: 10.255.0.1"), std::string::npos);

    // Reload: the edited file's outbound reaches the running engine's
    // dispatcher.
    const std::uint16_t nobody = testing::closed_loopback_port();
    folder.write("config.yaml", std::string(kTun) + "outbounds:\n  - tag: p1\n    protocol:\n      type: Socks5\n"
                                                    "      server: 127.0.0.1\n      port: " +
                                    std::to_string(nobody) + "\n");
    ASSERT_TRUE(service->reload());
    EXPECT_TRUE(runtime->dispatcher()->load()->get("p1")) << "the reload did not reach the engine";

    // The route check finds the split routes lead elsewhere and cannot put
    // them back: the capture ends and its routes go, the engine runs on.
    const std::vector<std::string> added = os.routes("add");
    routes_elsewhere->store(true);
    EXPECT_TRUE(eventually([&] { return !runtime->capture_active(); }));
    EXPECT_TRUE(eventually([&] { return every_one_gone(added, os.routes("del")); }));
    EXPECT_EQ(service->state(), EngineState::running);

    ASSERT_TRUE(service->stop(std::chrono::seconds(30)));
    EXPECT_EQ(service->state(), EngineState::stopped);
    EXPECT_FALSE(runtime->capture_active());

    // Started again on a fresh adapter session, and stopped the way the
    // control API's exit does: the stop reaches this run, not the one before.
    routes_elsewhere->store(false);
    os.session = std::make_shared<testing::FakeTunSession>();
    const std::size_t second_run = os.ran();
    ASSERT_TRUE(service->restart(workers.io.get_executor(), std::chrono::seconds(30)));
    ASSERT_TRUE(eventually([&] { return runtime->capture_active(); }));
    EXPECT_TRUE(eventually([&] { return service->state() == EngineState::running; }));
    const std::vector<std::string> added_again = os.routes("add", second_run);
    EXPECT_FALSE(added_again.empty());
    service->api_state()->process->stop_engine_and_clean_up();
    EXPECT_TRUE(runtime->control()->wait_for_engine_end(std::chrono::seconds(30)));
    EXPECT_EQ(service->state(), EngineState::stopped);
    EXPECT_FALSE(runtime->capture_active());
    EXPECT_TRUE(every_one_gone(added_again, os.routes("del", second_run))) << "a route of the second run stayed";
    EXPECT_EQ(runtime->capture().physical_card(), 0u);
}

TEST(ServiceLife, EachServiceStopsOnlyItsOwnEngine) {
    testing::LogCapture logs;
    testing::TempFolder folder;
    folder.write("config.yaml", std::string(kTun) + "outbounds: []\n");
    FakeOs os;
    FakeOs other_os;
    other_os.card.reset();  // compatibility mode: no card, no adapter
    auto service = Service::create(os.services(), std::make_shared<testing::FakeProcessSniffer>());
    auto other = Service::create(other_os.services(), std::make_shared<testing::FakeProcessSniffer>());
    control::ApiServer::Options options;
    options.work_dir = folder.path();
    ASSERT_TRUE(service->make_api(0, options));
    ASSERT_TRUE(other->make_api(0, options));
    Workers workers;

    ASSERT_TRUE(service->start(workers.io.get_executor()));
    ASSERT_TRUE(eventually([&] { return service->runtime()->capture_active(); }));
    EXPECT_EQ(other->state(), EngineState::stopped) << "another service's engine is not this one's";
    EXPECT_FALSE(other->runtime()->capture_active());

    ASSERT_TRUE(other->start(workers.io.get_executor()));
    ASSERT_TRUE(eventually([&] { return other->state() == EngineState::running; }));
    ASSERT_TRUE(other->stop(std::chrono::seconds(30)));
    EXPECT_EQ(service->state(), EngineState::running);
    EXPECT_TRUE(service->runtime()->capture_active());

    ASSERT_TRUE(service->stop(std::chrono::seconds(30)));
    EXPECT_EQ(service->state(), EngineState::stopped);
}

}  // namespace
}  // namespace corvanta::apps::host

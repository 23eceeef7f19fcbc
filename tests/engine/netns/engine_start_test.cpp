// Starting the engine in the background and stopping it, in a namespace of
// the test's own that has no default route: the engine must not capture
// (its own connections would have no way out but the adapter), stays in
// compatibility mode with a hint, and still waits and cleans up.
#include <chrono>
#include <thread>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/engine_start.hpp"
#include "engine/runtime.hpp"
#include "platform/capture_texts.hpp"
#include "support/log_capture.hpp"
#include "support/network_namespace.hpp"

namespace corvanta::engine {
namespace {

using testing::LogCapture;
using testing::ScopedNetworkNamespace;

bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool logged(const LogCapture& logs, std::string_view text) {
    for (const auto& r : logs.records("corvanta_core::engine"))
        if (r.text == text) return true;
    return false;
}

TEST(EngineStartNetns, WithoutADefaultRouteTheBackgroundEngineStaysInCompatibilityModeAndStops) {
    ScopedNetworkNamespace ns("cv-engine-start-" + std::to_string(::getpid()));
    ASSERT_TRUE(ns.created());
    ASSERT_TRUE(ns.run_inside([] {
        LogCapture logs(spdlog::level::info);
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        std::thread runner([&] { io.run(); });

        proto::CorvantaConfig config;
        config.tun.name = "cvtun9";
        auto rules = router::RuleEngine::create({}, "direct");
        ASSERT_TRUE(rules);
        auto handle = std::make_shared<base::SnapshotSlot<router::RuleEngine>>(*rules);
        auto runtime = std::make_shared<Runtime>();
        runtime->direct()->card.set_index(7);  // as an earlier engine left it
        auto engine = Engine::create(config, handle, runtime);
        ASSERT_TRUE(engine);
        ASSERT_TRUE(EngineStart::spawn(io.get_executor(), std::move(*engine)));
        auto second = Engine::create(config, handle, runtime);
        ASSERT_TRUE(second);
        EXPECT_FALSE(EngineStart::spawn(io.get_executor(), std::move(*second))) << "one runs already: refused";
        EXPECT_TRUE(wait_until([&] { return logged(logs, "Corvanta 核心引擎已就绪，正在监听分流事件..."); }));
        EXPECT_TRUE(runtime->engine_running());
        EXPECT_FALSE(runtime->capture_active());
        EXPECT_EQ(runtime->capture().adapter_name(), "cvtun9");

        // The flag drops only once the clean-up is done: whoever waits for it
        // (exit, restart) finds the routes gone and the last line written.
        EXPECT_TRUE(runtime->stop_engine_and_wait(std::chrono::seconds(5)));
        EXPECT_TRUE(logged(logs, "Corvanta 已优雅退出并恢复物理网络。"));
        EXPECT_EQ(runtime->direct()->card.index(), 0u) << "the stopped engine left its card index";
        EXPECT_EQ(runtime->capture().physical_card(), 0u);
        work.reset();
        runner.join();

        const auto texts = logs.texts("corvanta_core::engine");
        auto count = [&](std::string_view t) { return std::count(texts.begin(), texts.end(), t); };
        EXPECT_EQ(count("正在启动 Corvanta 核心服务..."), 1) << "a second engine was started";
        EXPECT_EQ(count("接收到关闭信号，开始清理网络环境..."), 1);
        bool hint = false;
        for (const auto& t : texts) hint = hint || t.find(platform::capture_rights_hint()) != std::string::npos;
        EXPECT_TRUE(hint);
        for (const auto& t : texts) EXPECT_EQ(t.find("成功挂载"), std::string::npos) << t;

        // A stop with no engine running is harmless.
        runtime->control()->stop_engine();
    }));
}

}  // namespace
}  // namespace corvanta::engine

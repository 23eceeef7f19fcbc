// The parts of the status body taken from the configuration, and the system
// proxy state as the tools report it.
#include <gtest/gtest.h>

#include "control/routes/status_routes.hpp"
#include "control/state/system_proxy_reading.hpp"
#include "control/state/system_proxy_state.hpp"
#include "fakes/recording_command_runner.hpp"
#include "proto/config.hpp"
#include "support/fake_clock.hpp"
#include "support/outbound_configs.hpp"

namespace corvanta::control {
namespace {

using testing::proxy_outbound;

TEST(StatusParts, ActiveProxyAndTag) {
    using K = proto::OutboundProtocol::Kind;
    struct Case {
        std::vector<proto::OutboundConfig> outbounds;
        std::string proxy, tag;
    } cases[] = {
        {{}, "127.0.0.1:10808", "local-socks"},
        {{{"d", proto::OutboundProtocol::direct()}, proxy_outbound("s", K::Socks5, "192.0.2.7", 1080)}, "192.0.2.7:1080", "d"},
        {{proxy_outbound("h", K::Http, "proxy.example", 3128), proxy_outbound("s", K::Socks5, "192.0.2.7", 1080)},
         "proxy.example:3128", "h"},
        {{proxy_outbound("v6", K::Socks5, "::1", 1080)}, "::1:1080", "v6"},
        {{{"b", proto::OutboundProtocol::block()}, {"d", proto::OutboundProtocol::direct()}}, "127.0.0.1:10808", "b"},
    };
    for (const auto& c : cases) {
        proto::CorvantaConfig config;
        config.outbounds = c.outbounds;
        EXPECT_EQ(active_proxy_address(config), c.proxy);
        EXPECT_EQ(active_outbound_tag(config), c.tag);
    }
}

TEST(SystemProxyState, WindowsRegQuery) {
    base::Command expected{"reg",
                           {"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "/v",
                            "ProxyEnable"}};
    const platform::RegistryProxySetting registry;
    EXPECT_EQ(registry.enabled_query(), expected);
    EXPECT_TRUE(registry.enabled_in("\r\nHKEY_CURRENT_USER\\...\r\n    ProxyEnable    REG_DWORD    0x1\r\n"));
    // The value is not parsed as a number: 0x10 counts as on because it contains the text 0x1,
    // while 0x0 does not.
    EXPECT_TRUE(registry.enabled_in("    ProxyEnable    REG_DWORD    0x10\r\n")) << "the text is searched as is";
    EXPECT_FALSE(registry.enabled_in("    ProxyEnable    REG_DWORD    0x0\r\n"));
    EXPECT_FALSE(registry.enabled_in(""));
}

TEST(SystemProxyState, ThroughTheCommandRunner) {
    const platform::RegistryProxySetting registry;
    const platform::GnomeProxySetting gnome;
    struct Case {
        // A reference, so the stores must outlive the table; both are declared before it in this
        // test.
        const platform::ProxySettingStore& store;
        base::Result<base::CommandOutput> out;
        bool on;
    } cases[] = {
        {registry, base::CommandOutput{0, "    ProxyEnable    REG_DWORD    0x1\r\n", ""}, true},
        // The exit status is not examined, only the output.
        {registry, base::CommandOutput{1, "", "ERROR: The system was unable to find the value\r\n"}, false},
        {registry, base::Error("program not found"), false},
        {gnome, base::CommandOutput{0, "'manual'\n", ""}, true},
        {gnome, base::CommandOutput{0, "'none'\n", ""}, false},
        {gnome, base::CommandOutput{0, "'auto'\n", ""}, false},
        {gnome, base::Error("No such file or directory (os error 2)"), false},
    };
    for (const auto& c : cases) {
        // A new runner for each case, so that the count of one below belongs to this case alone.
        testing::RecordingCommandRunner runner;
        runner.respond_with([&](const base::Command&) { return c.out; });
        EXPECT_EQ(system_proxy_enabled(runner, c.store), c.on);
        // Fatal on purpose, because the next line indexes the first command.
        ASSERT_EQ(runner.commands().size(), 1u);
        EXPECT_EQ(runner.commands()[0], c.store.enabled_query());
    }
    EXPECT_EQ(gnome.enabled_query(), (base::Command{"gsettings", {"get", "org.gnome.system.proxy", "mode"}}));
}

// Any account may poll the status, and each read of the proxy mode starts
// gsettings (reg) as the service: read once a second at most whoever asks,
// and again right after the service switched it.
TEST(SystemProxyReading, ToolRunsAtMostOnceASecondAndAfterEachChange) {
    auto runner = std::make_shared<testing::RecordingCommandRunner>();
    std::string mode = "'manual'\n";
    // The mode is captured by reference: assigning to it later changes what the next run of the
    // tool prints, without a new responder.
    runner->respond_with([&mode](const base::Command&) -> base::Result<base::CommandOutput> {
        return base::CommandOutput{0, mode, ""};
    });
    testing::FakeClock clock;
    const platform::GnomeProxySetting gnome;
    SystemProxyReading reading(runner, clock.fn(), gnome);
    const auto runs = [&runner] { return runner->commands().size(); };

    // The clock stands still here, so the first call runs the tool and the other 99 are served
    // from the kept value.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(reading.enabled());
    EXPECT_EQ(runs(), 1u);
    EXPECT_EQ(runner->commands().front(), gnome.enabled_query());

    mode = "'none'\n";  // switched by someone else: seen within the second
    // One millisecond short of the limit the kept value still answers, so the reading stays on
    // although the tool would now print none.
    clock.now += SystemProxyReading::kFreshFor - std::chrono::milliseconds(1);
    EXPECT_TRUE(reading.enabled());
    // At exactly kFreshFor the value is already stale, so the tool runs a second time.
    clock.now += std::chrono::milliseconds(1);
    EXPECT_FALSE(reading.enabled());
    EXPECT_EQ(runs(), 2u);

    mode = "'manual'\n";  // switched by the service: seen at once
    // The clock does not move here: changed() alone makes the next read run the tool. The read
    // after that uses the kept value again, which makes three runs and not four.
    reading.changed();
    EXPECT_TRUE(reading.enabled());
    EXPECT_TRUE(reading.enabled());
    EXPECT_EQ(runs(), 3u);
}

}  // namespace
}  // namespace corvanta::control

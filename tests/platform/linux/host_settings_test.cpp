// The system settings of a Linux host: GNOME proxy settings, systemd-resolved's
// cache, the XDG autostart entry, and no adapter library.
#include <gtest/gtest.h>

#include "fakes/recording_command_runner.hpp"
#include "platform/adapter_library.hpp"
#include "platform/autostart_store.hpp"
#include "platform/dns_cache.hpp"
#include "platform/proxy_setting_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::platform {
namespace {

// The host functions are compared with the GNOME and resolvectl ones, which pins the choice made
// for this host without repeating their contents here.
TEST(HostSettings, GnomeProxyResolvedCacheAndNoAdapterLibrary) {
    EXPECT_EQ(host_proxy_setting_store().enabled_query(), GnomeProxySetting().enabled_query());
    EXPECT_EQ(host_dns_cache_flush(), resolvectl_dns_flush());
    EXPECT_EQ(adapter_library(), "");
}

TEST(HostSettings, AutostartEntryUnderTheUsersConfigFolder) {
    struct Case {
        const char* name;
        const char* xdg;  // XDG_CONFIG_HOME, relative to the folder
        const char* home;
        const char* entry;
    } cases[] = {
        {"XDG_CONFIG_HOME", "xdg", "home", "xdg/autostart/corvanta.desktop"},
        {"empty XDG_CONFIG_HOME: HOME", "", "home", "home/.config/autostart/corvanta.desktop"},
    };
    for (const auto& c : cases) {
        testing::TempFolder dir;
        // An empty field has to stay an empty string. Joined to the folder it would give the
        // folder's own path, and the second case would no longer have an empty XDG_CONFIG_HOME.
        const auto in_dir = [&dir](const char* p) { return *p ? (dir.path() / p).string() : std::string(); };
        testing::ScopedEnv xdg("XDG_CONFIG_HOME", in_dir(c.xdg));
        // HOME is set in both cases, so the first one also shows that a filled XDG_CONFIG_HOME
        // wins over it.
        testing::ScopedEnv home("HOME", in_dir(c.home));
        testing::RecordingCommandRunner runner;
        const auto store = host_autostart_store(runner);
        ASSERT_TRUE(store->write("/opt/corvanta-gui", true)) << c.name;
        EXPECT_EQ(dir.read(c.entry), desktop_entry_text("/opt/corvanta-gui", true)) << c.name;
        EXPECT_TRUE(store->read().start_entry) << c.name;
        // Neither the write nor the read ran a command: the desktop file alone carries the
        // setting.
        EXPECT_TRUE(runner.commands().empty()) << c.name;
    }
}

}  // namespace
}  // namespace corvanta::platform

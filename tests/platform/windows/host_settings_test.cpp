// The system settings of a Windows host: the WinINet registry values,
// ipconfig's cache flush, the Run value with the logon task, and the Wintun
// library.
#include <gtest/gtest.h>

#include "fakes/recording_command_runner.hpp"
#include "platform/adapter_library.hpp"
#include "platform/autostart_store.hpp"
#include "platform/dns_cache.hpp"
#include "platform/proxy_setting_store.hpp"

namespace corvanta::platform {
namespace {

TEST(HostSettings, RegistryProxyIpconfigCacheAndWintunLibrary) {
    EXPECT_EQ(host_proxy_setting_store().enabled_query(), RegistryProxySetting().enabled_query());
    EXPECT_EQ(host_dns_cache_flush(), ipconfig_dns_flush());
    EXPECT_TRUE(adapter_library().ends_with("wintun.dll")) << adapter_library();
}

TEST(HostSettings, AutostartThroughTheRunValueAndTheTask) {
    testing::RecordingCommandRunner runner;
    (void)host_autostart_store(runner)->read();
    EXPECT_EQ(runner.commands(), (std::vector<base::Command>{run_value_query(), task_query()}));
}

}  // namespace
}  // namespace corvanta::platform

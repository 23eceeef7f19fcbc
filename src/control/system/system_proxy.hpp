// Switching the user's system proxy setting on or off, all or nothing, in
// the store that platform/proxy_setting_store.hpp describes. Tools are run
// through a command runner, so both systems' stores are checked on every
// host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/command_runner.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "platform/proxy_setting_store.hpp"
#include "base/service_constants.hpp"
#include "control/state/system_proxy_state.hpp"

namespace corvanta::control {

// The user's own proxy client: the proxy of a request that names none.
inline constexpr std::string_view kDefaultUserProxy = base::kLocalProxyAddress;

// The body of POST /api/system_proxy.
struct SystemProxyReq {
    bool enabled = false;
    std::optional<std::string> proxy;  // absent or null: kDefaultUserProxy
};

constexpr auto json_record(base::json::Tag<SystemProxyReq>) {
    namespace j = base::json;
    return j::record<SystemProxyReq>("struct SystemProxyReq", j::field<&SystemProxyReq::enabled>("enabled"),
                                     j::field<&SystemProxyReq::proxy>("proxy"));
}

// Runs the toggle, then (switching on) the server runs, then tells running
// applications (Windows). A tool that cannot be started, or that ends with
// another exit code than 0, is the error, and what follows it is not run.
// Switching on is all or nothing: before each run the setting's old value
// is read (value_query), and when a later run fails, the ones already made
// are undone in reverse order (value_restore). Logs the switch (target
// corvanta_core::system_proxy). Blocks for the tools.
base::Result<void> set_system_proxy(bool enabled, std::string_view proxy, base::CommandRunner& runner,
                                    const platform::ProxySettingStore& store = platform::host_proxy_setting_store());

}  // namespace corvanta::control

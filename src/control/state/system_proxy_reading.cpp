/*
 * Answers repeated questions about the proxy switch from one kept value, running the store's query
 * through system_proxy_enabled only when that value can't be used.
 */
#include "control/state/system_proxy_reading.hpp"

#include "control/state/system_proxy_state.hpp"

namespace corvanta::control {

// The store is held by reference, so it must outlive this object; the runner is shared.
SystemProxyReading::SystemProxyReading(std::shared_ptr<base::CommandRunner> runner, Clock clock,
                                       const platform::ProxySettingStore& store)
    : runner_(std::move(runner)), store_(store), last_(kFreshFor, std::move(clock)) {}

bool SystemProxyReading::enabled() {
    return last_.value([this] { return system_proxy_enabled(*runner_, store_); },
                       base::ReusedValue<bool>::WhileGetting::take_kept);
}

}  // namespace corvanta::control

/*
 * Runs the store's query command and leaves it to the store to interpret the output.
 */
#include "control/state/system_proxy_state.hpp"

namespace corvanta::control {

bool system_proxy_enabled(base::CommandRunner& runner, const platform::ProxySettingStore& store) {
    auto out = runner.run(store.enabled_query());
    return out && store.enabled_in(out->stdout_text);
}

}  // namespace corvanta::control

/*
 * Supplies RunValueAutostart, working through the given runner, as the Windows autostart store.
 */
#include "platform/autostart_store.hpp"

namespace corvanta::platform {

std::unique_ptr<AutostartStore> host_autostart_store(base::CommandRunner& runner) {
    return std::make_unique<RunValueAutostart>(runner);
}

}  // namespace corvanta::platform

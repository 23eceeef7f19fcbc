#include "platform/host_system.hpp"

namespace corvanta::platform {

HostSystem host_system() { return HostSystem::Linux; }

}  // namespace corvanta::platform

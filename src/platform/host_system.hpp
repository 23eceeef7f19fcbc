// Which operating system the program was built for, for the few portable
// parts that follow that system's conventions (install folders, where a
// setting is stored) but are tested on every host with the other system's
// rules as well.
#pragma once

namespace corvanta::platform {

enum class HostSystem { Windows, Linux };

HostSystem host_system();

}  // namespace corvanta::platform

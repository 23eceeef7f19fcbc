/*
 * Reports that restarting inside the same process is unsupported on Windows; trying it anyway only
 * returns an error.
 */
#include "platform/restart_in_place.hpp"

namespace corvanta::platform {

bool restart_in_place_supported() { return false; }

base::Error restart_in_place(const std::vector<std::string>&) {
    return base::Error("Windows 不支持在原进程内重新启动程序");
}

}  // namespace corvanta::platform

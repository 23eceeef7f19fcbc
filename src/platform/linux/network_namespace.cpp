#include "platform/network_namespace.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace corvanta::platform {

bool in_initial_network_namespace() {
    struct stat self {}, init {};
    if (::stat("/proc/self/ns/net", &self) != 0 || ::stat("/proc/1/ns/net", &init) != 0) return true;
    return self.st_dev == init.st_dev && self.st_ino == init.st_ino;
}

bool host_capture_allowed() {
    const char* v = std::getenv("CORVANTA_ALLOW_HOST_CAPTURE");
    if (v != nullptr && std::strcmp(v, "1") == 0) return true;
    return !in_initial_network_namespace();
}

}  // namespace corvanta::platform

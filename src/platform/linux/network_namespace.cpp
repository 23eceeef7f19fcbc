#include "platform/network_namespace.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace corvanta::platform {
namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Namespaces named by `ip netns add` are made new by it, so a thread in one
// of them is not in the initial namespace.
bool in_named_namespace(const struct stat& self) {
    DIR* dir = ::opendir("/run/netns");
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        struct stat named {};
        if (::stat((std::string("/run/netns/") + e->d_name).c_str(), &named) == 0 && same_file(self, named)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

bool in_initial_network_namespace() {
    struct stat self {}, init {};
    if (::stat("/proc/thread-self/ns/net", &self) != 0) return true;
    // Reading the first process's namespace needs privileges that a
    // container may withhold even from root; then only a named namespace
    // tells.
    if (::stat("/proc/1/ns/net", &init) == 0) return same_file(self, init);
    return !in_named_namespace(self);
}

bool host_capture_allowed() {
    const char* v = std::getenv("CORVANTA_ALLOW_HOST_CAPTURE");
    if (v != nullptr && std::strcmp(v, "1") == 0) return true;
    return !in_initial_network_namespace();
}

}  // namespace corvanta::platform

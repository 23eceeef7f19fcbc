#include "platform/default_route.hpp"

#include <net/if.h>

#include <fstream>
#include <sstream>

namespace corvanta::platform {

std::optional<DefaultRoute> find_default_route() {
    // The calling thread's namespace: /proc/net follows the main thread.
    std::ifstream in("/proc/thread-self/net/route");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto named = pick_default_route(text.str());
    if (!named) return std::nullopt;
    unsigned index = ::if_nametoindex(named->interface.c_str());
    if (index == 0) return std::nullopt;
    return DefaultRoute{index, named->gateway};
}

}  // namespace corvanta::platform

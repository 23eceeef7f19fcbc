/*
 * Reads the kernel's IPv4 route table as text, lets pick_default_route choose from it and turns
 * the chosen interface name into an index.
 */
#include "platform/default_route.hpp"

#include <net/if.h>

#include <cstdio>
#include <string>

#include "base/private_file.hpp"

namespace corvanta::platform {

std::optional<DefaultRoute> find_default_route() {
    // The calling thread's namespace: /proc/net follows the main thread.
    std::FILE* in = base::open_private_file("/proc/thread-self/net/route", "rb");
    if (in == nullptr) return std::nullopt;
    std::string text;
    char piece[4096];
    // Files under /proc report no useful size, so it reads until fread returns 0.
    for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, in)) > 0;) text.append(piece, got);
    std::fclose(in);
    auto named = pick_default_route(text);
    if (!named) return std::nullopt;
    unsigned index = ::if_nametoindex(named->interface.c_str());
    // Index 0 means the name no longer resolves, as when the interface has gone since the read.
    if (index == 0) return std::nullopt;
    return DefaultRoute{index, named->gateway};
}

}  // namespace corvanta::platform

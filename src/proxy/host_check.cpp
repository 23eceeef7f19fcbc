/*
 * Stops with an error at the first forbidden byte of a host name; an empty name passes.
 */
#include "proxy/host_check.hpp"

#include <fmt/format.h>

namespace corvanta::proxy {

base::Result<void> check_proxy_target_host(std::string_view host) {
    // As unsigned char, UTF-8 bytes from 0x80 up are not negative, so they pass the test below
    // 0x20.
    for (unsigned char c : host) {
        if (c < 0x20 || c == 0x7F || c == ' ' || c == '/') {
            return base::Error(fmt::format("目标主机名包含非法字符: {:?}", host));
        }
    }
    return {};
}

}  // namespace corvanta::proxy

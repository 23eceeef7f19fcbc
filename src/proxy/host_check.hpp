// Host names that an upstream proxy request may carry.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace corvanta::proxy {

// Refuses a host with a control character (below 0x20, or 0x7F), a space or
// "/": in an HTTP CONNECT request line such a host would split or extend the
// request, and no proxy can reach it anyway. Checked before anything is sent.
base::Result<void> check_proxy_target_host(std::string_view host);

}  // namespace corvanta::proxy

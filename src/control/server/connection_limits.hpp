// The bounds every control-API connection is held to.
#pragma once

#include <chrono>
#include <cstddef>

namespace corvanta::control {

struct ConnectionLimits {
    // The head (request line and headers) must be in within `head_time`, the
    // whole request within `request_time`, both counted from the accept.
    std::chrono::steady_clock::duration head_time = std::chrono::seconds(3);
    std::chrono::steady_clock::duration request_time = std::chrono::seconds(15);
    std::chrono::steady_clock::duration reply_time = std::chrono::seconds(10);
    std::size_t max_connections = 256;
    std::chrono::steady_clock::duration accept_backoff = std::chrono::milliseconds(100);
};

}  // namespace corvanta::control

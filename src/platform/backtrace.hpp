// The calling thread's call stack as text, for crash reports.
#pragma once

#include <optional>
#include <string>

namespace corvanta::platform {

// One frame per line; nothing when the system cannot capture it.
std::optional<std::string> capture_backtrace();

}  // namespace corvanta::platform

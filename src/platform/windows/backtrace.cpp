#include "platform/backtrace.hpp"

#include <windows.h>

#include <fmt/format.h>

namespace corvanta::platform {

// Return addresses only: symbol names would need the debug help library and
// the program's symbol files, which a release does not ship.
std::optional<std::string> capture_backtrace() {
    void* frames[62];
    const USHORT n = ::RtlCaptureStackBackTrace(0, 62, frames, nullptr);
    if (n == 0) return std::nullopt;
    std::string text;
    for (USHORT i = 0; i < n; ++i) {
        if (i > 0) text += '\n';
        text += fmt::format("  {:2}: {}", i, frames[i]);
    }
    return text;
}

}  // namespace corvanta::platform

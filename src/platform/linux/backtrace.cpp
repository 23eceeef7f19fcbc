/*
 * Turns the calling thread's stack into text, one indented line per frame and at most 128 frames.
 */
#include "platform/backtrace.hpp"

#include <execinfo.h>

#include <cstdlib>

namespace corvanta::platform {

std::optional<std::string> capture_backtrace() {
    void* frames[128];
    const int n = ::backtrace(frames, 128);
    if (n <= 0) return std::nullopt;
    char** names = ::backtrace_symbols(frames, n);
    if (names == nullptr) return std::nullopt;
    std::string text;
    for (int i = 0; i < n; ++i) {
        if (i > 0) text += '\n';
        text += "  ";
        text += names[i];
    }
    // backtrace_symbols puts the array and its strings into one allocation, so one free releases
    // both.
    std::free(names);
    return text;
}

}  // namespace corvanta::platform

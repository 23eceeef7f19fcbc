// The accessor every file takes its logger through: the target is looked up
// once, on first use, and the reference kept (loggers live for the whole
// process). A file names its logger once, at the top, as `lg` (a header that
// several files share names it in their namespace: `engine::lg`, `tcp::lg`):
//
//   constexpr auto lg = &base::log::logger_of<"corvanta_core::engine">;
//   lg().info("正在启动引擎 ...");
//
// A record of another target in the same file calls the accessor in place.
// Only a part that logs for whoever owns it, and so learns its target text at
// run time, looks that text up itself, once (base::log::target).
#pragma once

#include <algorithm>
#include <cstddef>

#include "base/log.hpp"

namespace corvanta::base::log {

// A target text fixed at compile time, as a template argument.
template <std::size_t N>
struct TargetName {
    char text[N];
    constexpr TargetName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

template <TargetName Name>
spdlog::logger& logger_of() {
    // Process-wide like the registry it caches: a target text names one
    // logger for the whole process, whichever Runtime writes through it.
    static spdlog::logger& logger = target(Name.text);
    return logger;
}

}  // namespace corvanta::base::log

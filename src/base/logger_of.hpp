// The accessor every file takes its logger through: the target is looked up
// once, on first use, and the reference kept (loggers live for the whole
// process). A file names its logger once, at the top:
//
//   constexpr auto lg = &base::log::logger_of<"corvanta_core::engine">;
//   lg().info("正在启动引擎 ...");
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
    static spdlog::logger& logger = target(Name.text);  // a logger, never destroyed
    return logger;
}

}  // namespace corvanta::base::log

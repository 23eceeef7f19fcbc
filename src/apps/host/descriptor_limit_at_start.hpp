// The start of a program that serves connections: its descriptor limit
// raised as far as it may go, before anything sizes itself by it.
#pragma once

#include <spdlog/logger.h>

namespace corvanta::apps::host {

// platform::raise_descriptor_limit, with what came of it logged on `log`
// (debug when raised; warn when it stays below the hard limit).
void raise_descriptor_limit_at_start(spdlog::logger& log);

}  // namespace corvanta::apps::host

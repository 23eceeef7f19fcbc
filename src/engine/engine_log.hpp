// The logger of the engine's records (target `corvanta_core::engine`).
#pragma once

#include "base/logger_of.hpp"

namespace corvanta::engine {

inline constexpr auto lg = &base::log::logger_of<"corvanta_core::engine">;

}  // namespace corvanta::engine

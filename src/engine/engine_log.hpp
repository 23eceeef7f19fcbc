// The logger of the engine's records (target `corvanta_core::engine`).
#pragma once

#include "base/log.hpp"

namespace corvanta::engine {

inline spdlog::logger& lg() {
    static auto& l = base::log::target("corvanta_core::engine");
    return l;
}

}  // namespace corvanta::engine

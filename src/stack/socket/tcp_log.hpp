// The TCP socket's log target (all its records are at debug or trace level).
#pragma once

#include <spdlog/logger.h>

#include "base/log.hpp"

namespace brindle::tcp {

inline spdlog::logger& log() {
    static spdlog::logger& l = corvanta::base::log::target("brindle::socket::tcp");
    return l;
}

}  // namespace brindle::tcp

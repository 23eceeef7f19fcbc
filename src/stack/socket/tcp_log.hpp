// The TCP socket's log target (all its records are at debug or trace level).
#pragma once

#include "base/logger_of.hpp"

namespace brindle::tcp {

inline constexpr auto lg = &corvanta::base::log::logger_of<"brindle::socket::tcp">;

}  // namespace brindle::tcp

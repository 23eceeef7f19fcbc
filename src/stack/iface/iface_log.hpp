// The interface's log targets (records at debug and trace level only).
#pragma once

#include "base/logger_of.hpp"

namespace brindle::iface_log {

inline constexpr auto interface = &corvanta::base::log::logger_of<"brindle::iface::interface">;
inline constexpr auto ipv4 = &corvanta::base::log::logger_of<"brindle::iface::interface::ipv4">;
inline constexpr auto ipv6 = &corvanta::base::log::logger_of<"brindle::iface::interface::ipv6">;
inline constexpr auto tcp = &corvanta::base::log::logger_of<"brindle::iface::interface::tcp">;
inline constexpr auto udp = &corvanta::base::log::logger_of<"brindle::iface::interface::udp">;

}  // namespace brindle::iface_log

// The interface's log targets (records at debug and trace level only).
#pragma once

#include <spdlog/logger.h>

#include "base/log.hpp"

namespace brindle::iface_log {

inline spdlog::logger& interface() {
    static spdlog::logger& l = corvanta::base::log::target("brindle::iface::interface");
    return l;
}
inline spdlog::logger& ipv4() {
    static spdlog::logger& l = corvanta::base::log::target("brindle::iface::interface::ipv4");
    return l;
}
inline spdlog::logger& ipv6() {
    static spdlog::logger& l = corvanta::base::log::target("brindle::iface::interface::ipv6");
    return l;
}
inline spdlog::logger& tcp() {
    static spdlog::logger& l = corvanta::base::log::target("brindle::iface::interface::tcp");
    return l;
}
inline spdlog::logger& udp() {
    static spdlog::logger& l = corvanta::base::log::target("brindle::iface::interface::udp");
    return l;
}

}  // namespace brindle::iface_log

// Per-interface octet counters and their total, and the Linux kernel's
// /proc/net/dev text that holds them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sniffer/process_sniffer.hpp"

namespace corvanta::sniffer {

struct InterfaceCounters {
    std::string name;
    bool loopback = false;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    bool operator==(const InterfaceCounters&) const = default;
};

// The sums over every interface that is not a loopback; each sum wraps on
// overflow rather than failing.
TrafficTotals sum_traffic(std::span<const InterfaceCounters> interfaces);

// Every well-formed interface line of a /proc/net/dev text (received octets
// in the first column, sent octets in the ninth), in order; `loopback` is
// left false for the caller to decide.
std::vector<InterfaceCounters> parse_proc_net_dev(std::string_view text);

}  // namespace corvanta::sniffer

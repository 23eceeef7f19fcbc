// How many descriptors (files, sockets, pipes) the process may hold at once.
//
// Every captured connection holds a socket of ours, so the usual soft limit
// of 1,024 is soon reached by one user's connections; the programs raise it
// to the hard limit at start, and the connections' budget
// (base/descriptor_budget.hpp) is derived from what is then in force.
#pragma once

#include <cstddef>
#include <optional>

namespace corvanta::platform {

struct DescriptorLimitChange {
    std::size_t before = 0;
    std::size_t now = 0;   // in force after the change (`before`, when it failed)
    std::size_t hard = 0;  // as far as it may go
};

// Linux: sets the soft limit on open descriptors (RLIMIT_NOFILE) to the hard
// limit. No value when there is no such limit to raise (Windows) or it
// cannot be read.
std::optional<DescriptorLimitChange> raise_descriptor_limit();

// The limit in force; no value when sockets have no such limit (Windows).
std::optional<std::size_t> descriptor_limit();

}  // namespace corvanta::platform

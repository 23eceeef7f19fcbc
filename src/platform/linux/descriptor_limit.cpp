/*
 * Raises the soft limit on open descriptors to the hard limit, which needs no privilege, and
 * reports the limits.
 */
#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

namespace corvanta::platform {

std::optional<DescriptorLimitChange> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    // `now` starts at the old soft limit, so a failed setrlimit reports no change. Soft 1024 and
    // hard 4096 give 1024, 4096, 4096 on success.
    DescriptorLimitChange change{static_cast<std::size_t>(limit.rlim_cur), static_cast<std::size_t>(limit.rlim_cur),
                                 static_cast<std::size_t>(limit.rlim_max)};
    if (limit.rlim_cur >= limit.rlim_max) return change;
    const rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) change.now = change.hard;
    return change;
}

std::optional<std::size_t> descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace corvanta::platform

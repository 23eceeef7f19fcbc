#include "platform/descriptor_limit.hpp"

namespace corvanta::platform {

// Sockets are kernel handles, not C run-time descriptors: no per-process
// limit applies to them, so there is nothing to raise or to budget.
std::optional<DescriptorLimitChange> raise_descriptor_limit() { return std::nullopt; }

std::optional<std::size_t> descriptor_limit() { return std::nullopt; }

}  // namespace corvanta::platform

#include "platform/allocator_tuning.hpp"

namespace corvanta::platform {

// The Windows heap decommits large free blocks by itself; it has no switch
// like glibc's threshold.
void return_large_blocks_when_freed() {}

}  // namespace corvanta::platform

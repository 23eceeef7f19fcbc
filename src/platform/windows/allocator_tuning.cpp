#include "platform/allocator_tuning.hpp"

namespace corvanta::platform {

// The Windows heap decommits large free blocks by itself and has no arenas
// to limit; it has no switches like glibc's.
void return_large_blocks_when_freed() {}
void limit_allocator_arenas() {}

}  // namespace corvanta::platform

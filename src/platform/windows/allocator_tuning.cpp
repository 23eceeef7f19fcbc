#include "platform/allocator_tuning.hpp"

namespace corvanta::platform {

// The Windows heap decommits large free blocks by itself and has no arenas
// to limit; it has no switches like glibc's, and nothing to trim.
void return_large_blocks_when_freed() {}
void limit_allocator_arenas() {}
void hand_back_free_memory() {}

}  // namespace corvanta::platform

#include "platform/allocator_tuning.hpp"

#include <malloc.h>

namespace corvanta::platform {

void return_large_blocks_when_freed() {
    // A fixed threshold also stops glibc's dynamic adjustment of it.
    (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void limit_allocator_arenas() {
    // Two: threads that allocate at the same moment still rarely wait for
    // each other's lock, and the heaps stay few.
    (void)::mallopt(M_ARENA_MAX, 2);
}

void hand_back_free_memory() { (void)::malloc_trim(0); }

}  // namespace corvanta::platform

#include "platform/allocator_tuning.hpp"

#include <malloc.h>

namespace corvanta::platform {

void return_large_blocks_when_freed() {
    // A fixed threshold also stops glibc's dynamic adjustment of it.
    (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace corvanta::platform

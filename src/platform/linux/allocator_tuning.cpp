#include "platform/allocator_tuning.hpp"

#include <malloc.h>

namespace corvanta::platform {

void limit_allocator_arenas() {
    // Two: threads that allocate at the same moment still rarely wait for
    // each other's lock, and the heaps stay few.
    (void)mallopt(M_ARENA_MAX, 2);
}

}  // namespace corvanta::platform

// How the process's memory allocator is set up for a long-running service.
#pragma once

namespace corvanta::platform {

// Keeps the allocator from giving every thread a heap of its own. glibc
// makes one arena per thread that allocates (up to eight per core); with the
// run time's workers, the stack's thread and the blocking pool each growing
// and fragmenting an arena, an idle captured connection held a kilobyte or
// two more than its objects need. Call once at start, before the run time's
// threads exist. Windows: nothing to do (its heap has no such setting).
void limit_allocator_arenas();

}  // namespace corvanta::platform

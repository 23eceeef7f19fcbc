// How the process's memory allocator hands memory back to the system, and
// how many heaps it keeps.
#pragma once

namespace corvanta::platform {

// Blocks of 128 KiB and more get a mapping of their own, which goes back to
// the system as soon as they are freed. A flow's buffers are a few hundred
// kilobytes; left to its defaults, glibc raises this threshold past them
// after the first frees and then keeps every freed buffer in its free lists,
// so a burst of short connections would leave the process at its peak size
// for good. Windows: nothing to do (its heap decommits large free blocks).
// Call once at start-up, before the traffic starts.
void return_large_blocks_when_freed();

// Keeps the allocator from giving every thread a heap of its own. glibc
// makes one arena per thread that allocates (up to eight per core); with the
// run time's workers, the stack's thread and the blocking pool each growing
// and fragmenting an arena, an idle captured connection held a kilobyte or
// two more than its objects need. Call once at start, before the run time's
// threads exist. Windows: nothing to do (its heap has no such setting).
void limit_allocator_arenas();

// Hands the free memory at the top and in the middle of the allocator's
// heaps back to the system, after traffic that grew them has ended. Costs a
// walk over the heaps under their locks: call it when the engine is idle,
// off the threads that carry traffic. Windows: nothing to do.
void hand_back_free_memory();

}  // namespace corvanta::platform

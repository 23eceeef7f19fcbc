// How the process's memory allocator hands memory back to the system.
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

}  // namespace corvanta::platform

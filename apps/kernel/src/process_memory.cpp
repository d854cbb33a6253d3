#include "process_memory.h"

#include <malloc.h>

namespace vestral::kernel {

void set_process_heap_policy() {
    constexpr int kLargeBlockBytes = 256 * 1024;
    // Fixing the threshold also stops the allocator from moving it.
    (void)::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
    // Two rather than one, so threads that allocate at once seldom wait on one lock; one heap saved no
    // more memory than two.
    constexpr int kHeaps = 2;
    (void)::mallopt(M_ARENA_MAX, kHeaps);
}

}  // namespace vestral::kernel

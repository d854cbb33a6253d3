#include "process_memory.h"

#include <malloc.h>

namespace vestral::kernel {

void return_large_blocks_to_the_system() {
    constexpr int kLargeBlockBytes = 256 * 1024;
    // Fixing the threshold also stops the allocator from moving it.
    (void)::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
}

}  // namespace vestral::kernel

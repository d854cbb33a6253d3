#pragma once
// How the kernel process takes memory from the system.

namespace vestral::kernel {

// Large blocks (graph working sets, weight arenas, decoded audio) are mapped from the system on
// their own and go back to it when freed. Left alone, the allocator raises that size after the
// first such block is freed and keeps every later one in its heap, which then never shrinks: a
// kernel that served a few requests would hold their largest working sets for good.
void return_large_blocks_to_the_system();

}  // namespace vestral::kernel

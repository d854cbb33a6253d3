#pragma once
// How the kernel process takes memory from the system.

namespace vestral::kernel {

// Large blocks (graph working sets, weight arenas, decoded audio) are mapped from the system on
// their own and go back to it when freed. Left alone, the allocator raises that size after the
// first such block is freed and keeps every later one in its heap, which then never shrinks: a
// kernel that served a few requests would hold their largest working sets for good.
// The smaller blocks of every thread share two heaps: a request's blocks pass between the HTTP,
// actor and graph threads, and a heap per thread kept what one freed out of another's reach.
void set_process_heap_policy();

}  // namespace vestral::kernel

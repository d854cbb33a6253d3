#pragma once
// The heap bytes a test program holds, counted by the operator new and delete that linking
// vestral-test-heap-meter puts in its place: a test weighs what a step holds, or peaks at, by
// what the program allocates around it, or makes an allocation fail.
#include <atomic>
#include <cstddef>

namespace vestral::testing {

extern std::atomic<std::size_t> live_heap_bytes;
extern std::atomic<std::size_t> peak_heap_bytes;  // the most live bytes since a test last set it
// The same two counts for what the calling thread allocates less what it frees: what other
// threads hold in the meantime does not count.
extern thread_local std::ptrdiff_t thread_live_heap_bytes;
extern thread_local std::ptrdiff_t thread_peak_heap_bytes;
// While not 0, every allocation of exactly this many bytes fails with std::bad_alloc, on any
// thread: a test runs one allocation of a size nothing else asks for out of memory.
extern std::atomic<std::size_t> failing_allocation_bytes;
// Lets allocations of every size succeed again when it goes.
struct AllocationsSucceedAgain {
    ~AllocationsSucceedAgain() { failing_allocation_bytes = 0; }
};
// Throws a std::runtime_error of which no copy of the text can be made: from now on, until
// `failing_allocation_bytes` is 0 again, a copy of its what() runs out of memory.
[[noreturn]] void throw_with_uncopyable_text();

}  // namespace vestral::testing

#pragma once
// The heap bytes a test program holds, counted by the operator new and delete that linking
// vestral-test-heap-meter puts in its place: a test weighs what a step holds, or peaks at, by
// what the program allocates around it.
#include <atomic>
#include <cstddef>

namespace vestral::testing {

extern std::atomic<std::size_t> live_heap_bytes;
extern std::atomic<std::size_t> peak_heap_bytes;  // the most live bytes since a test last set it

}  // namespace vestral::testing

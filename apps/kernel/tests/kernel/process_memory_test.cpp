#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "process_memory.h"

namespace vestral::kernel {
namespace {

// The heaps the allocator has made so far: its report lists one per heap.
int heap_count() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    if (out == nullptr) return -1;
    ::malloc_info(0, out);
    std::fclose(out);
    int heaps = 0;
    for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos; ++heaps) {
        rest.remove_prefix(rest.find("<heap nr=") + 1);
    }
    std::free(text);
    return heaps;
}

// Eight threads that each hold a small block at the same moment would get a heap each; under the
// kernel's policy they share the two it allows (more only if this process made them before).
TEST(ProcessHeapPolicy, ThreadsThatAllocateAtOnceShareTwoHeaps) {
    const int before = heap_count();
    ASSERT_GT(before, 0);
    set_process_heap_policy();
    constexpr int kThreads = 8;
    std::barrier all_hold(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            void* block = std::malloc(4096);
            std::memset(block, 1, 4096);
            all_hold.arrive_and_wait();
            std::free(block);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(heap_count(), std::max(before, 2));
}

}  // namespace
}  // namespace vestral::kernel

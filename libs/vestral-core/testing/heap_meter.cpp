#include "heap_meter.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

namespace vestral::testing {

std::atomic<std::size_t> live_heap_bytes{0};
std::atomic<std::size_t> peak_heap_bytes{0};
std::atomic<std::size_t> failing_allocation_bytes{0};
thread_local std::ptrdiff_t thread_live_heap_bytes = 0;
thread_local std::ptrdiff_t thread_peak_heap_bytes = 0;

void throw_with_uncopyable_text() {
    constexpr std::size_t kLength = 7777;  // no other code asks for a block of its copy's size
    std::runtime_error failure(std::string(kLength, 'x'));
    failing_allocation_bytes = kLength + 1;
    throw failure;
}

}  // namespace vestral::testing

void* operator new(std::size_t n) {
    using namespace vestral::testing;
    if (n != 0 && n == failing_allocation_bytes.load(std::memory_order_relaxed)) throw std::bad_alloc();
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t size = malloc_usable_size(p);
    const std::size_t live = live_heap_bytes += size;
    thread_live_heap_bytes += static_cast<std::ptrdiff_t>(size);
    thread_peak_heap_bytes = std::max(thread_peak_heap_bytes, thread_live_heap_bytes);
    for (std::size_t peak = peak_heap_bytes; live > peak && !peak_heap_bytes.compare_exchange_weak(peak, live);) {
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    const std::size_t size = malloc_usable_size(p);
    vestral::testing::live_heap_bytes -= size;
    vestral::testing::thread_live_heap_bytes -= static_cast<std::ptrdiff_t>(size);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
// The tensor runtime allocates without exceptions; under a sanitizer, whose own nothrow form would
// otherwise pair with the free above, these keep each allocation and its release in one family.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

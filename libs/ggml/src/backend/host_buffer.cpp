// Host-memory buffers: the CPU buffer type and wrappers of caller-owned memory.
#include "../core/ggml-impl.h"
#include "ggml-backend-impl.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

constexpr size_t HOST_ALIGNMENT = 64;

std::atomic<uint64_t> g_live_bytes{0};
std::atomic<uint64_t> g_high_water{0};

void note_alloc(uint64_t bytes) {
    const uint64_t live = g_live_bytes.fetch_add(bytes) + bytes;
    uint64_t high = g_high_water.load();
    while (live > high && !g_high_water.compare_exchange_weak(high, live)) {
    }
}

struct host_buffer_context {
    void * data;
    bool owned;
    size_t allocated; // the bytes held, past the buffer's size where the allocation rounds up
};

int32_t host_free(ggml_backend_buffer_t buffer) {
    auto * ctx = (host_buffer_context *)buffer->context;
    if (ctx->owned) {
        std::free(ctx->data);
        g_live_bytes.fetch_sub(ctx->allocated);
    }
    delete ctx;
    return 0;
}

void * host_get_base(ggml_backend_buffer_t buffer) {
    return ((host_buffer_context *)buffer->context)->data;
}

enum ggml_status host_memset(ggml_backend_buffer_t, struct ggml_tensor * tensor, uint8_t value, size_t offset,
                             size_t size) {
    std::memset((char *)tensor->data + offset, value, size);
    return GGML_STATUS_SUCCESS;
}

enum ggml_status host_set(ggml_backend_buffer_t, struct ggml_tensor * tensor, const void * data, size_t offset,
                          size_t size) {
    std::memcpy((char *)tensor->data + offset, data, size);
    return GGML_STATUS_SUCCESS;
}

enum ggml_status host_get(ggml_backend_buffer_t, const struct ggml_tensor * tensor, void * data, size_t offset,
                          size_t size) {
    std::memcpy(data, (const char *)tensor->data + offset, size);
    return GGML_STATUS_SUCCESS;
}

void host_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    std::memset(host_get_base(buffer), value, buffer->size);
}

const ggml_backend_buffer_i HOST_BUFFER_I = {
    host_free, host_get_base, nullptr, host_memset, host_set, host_get, host_clear,
};

const char * cpu_buft_name(ggml_backend_buffer_type_t) {
    return "CPU";
}

ggml_backend_buffer_t cpu_buft_alloc(ggml_backend_buffer_type_t buft, size_t size) {
    return ggml_backend_host_buffer_alloc(buft, size);
}

size_t cpu_buft_alignment(ggml_backend_buffer_type_t) {
    return HOST_ALIGNMENT;
}

bool cpu_buft_is_host(ggml_backend_buffer_type_t) {
    return true;
}

} // namespace

extern "C" {

void * ggml_host_pages_alloc(size_t n, size_t alignment, size_t * bytes) {
    constexpr size_t HUGE_PAGE = (size_t)2 << 20;
    size_t padded = 0;
    if ((alignment & (alignment - 1)) != 0 || !ggml_internal::checked_add(n, alignment - 1, &padded)) {
        return nullptr;
    }
    padded &= ~(alignment - 1);
    // posix_memalign: a size that is no multiple of the alignment is fine there (it wants at least a pointer's).
    const size_t base_alignment = std::max({alignment, sizeof(void *), n >= HUGE_PAGE ? HUGE_PAGE : 0});
    void * p = nullptr;
    if (posix_memalign(&p, base_alignment, padded) != 0) {
        return nullptr;
    }
#if defined(__linux__)
    // Only the whole huge pages: a tail on them would be resident as a whole page once touched.
    if (n >= HUGE_PAGE) {
        (void)madvise(p, n & ~(HUGE_PAGE - 1), MADV_HUGEPAGE); // advice: refused, the pages stay small
    }
#endif
    *bytes = padded;
    return p;
}

ggml_backend_buffer_t ggml_backend_host_buffer_alloc(ggml_backend_buffer_type_t buft, size_t size) {
    // The base honours the buffer type's alignment, so offsets aligned to it are aligned addresses.
    // Large ones (uploaded weights, caches) on huge pages where the kernel grants them.
    const size_t alignment = std::max(HOST_ALIGNMENT, ggml_backend_buft_get_alignment(buft));
    size_t allocated = 0;
    void * data = ggml_host_pages_alloc(size, alignment, &allocated);
    if (!data) {
        return nullptr;
    }
    auto * ctx = new (std::nothrow) host_buffer_context{data, true, allocated};
    ggml_backend_buffer_t buffer = ctx ? ggml_backend_buffer_init(buft, HOST_BUFFER_I, ctx, size) : nullptr;
    if (!buffer) {
        delete ctx;
        std::free(data);
        return nullptr;
    }
    note_alloc(allocated);
    return buffer;
}

ggml_backend_buffer_t ggml_backend_host_buffer_from_ptr(ggml_backend_buffer_type_t buft, void * ptr, size_t size) {
    if (!ptr || size == 0) {
        return nullptr;
    }
    auto * ctx = new (std::nothrow) host_buffer_context{ptr, false, 0};
    ggml_backend_buffer_t buffer = ctx ? ggml_backend_buffer_init(buft, HOST_BUFFER_I, ctx, size) : nullptr;
    if (!buffer) {
        delete ctx;
    }
    return buffer;
}

uint64_t ggml_backend_host_live_bytes(void) {
    return g_live_bytes.load();
}

uint64_t ggml_backend_host_high_water_bytes(void) {
    return g_high_water.load();
}

ggml_backend_buffer_type_t ggml_backend_cpu_buffer_type(void) {
    static ggml_backend_buffer_type buft = {
        {cpu_buft_name, cpu_buft_alloc, cpu_buft_alignment, nullptr, nullptr, cpu_buft_is_host},
        nullptr,
        nullptr,
    };
    return &buft;
}

ggml_backend_buffer_t ggml_backend_cpu_buffer_from_ptr(void * ptr, size_t size) {
    if (((uintptr_t)ptr % HOST_ALIGNMENT) != 0) {
        return nullptr;
    }
    return ggml_backend_host_buffer_from_ptr(ggml_backend_cpu_buffer_type(), ptr, size);
}

} // extern "C"

// Context arenas: a bump allocator of objects; a full arena gives NULL, never an abort.
#include "ggml-impl.h"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace ggml_internal;

namespace ggml_internal {

// Serves objects from one fixed block per context. new_object() puts a header and its payload
// behind the last object and links it into a list; objects are not freed singly. The end of the
// last object is the record of how full the arena is, so ggml_reset() empties it just by dropping
// the list. The tensor walkers follow the same list and step over other kinds of object.
bool checked_mul(size_t a, size_t b, size_t * out) {
    return !__builtin_mul_overflow(a, b, out);
}

// On overflow *out holds the wrapped sum, so it may be used only after a true result.
bool checked_add(size_t a, size_t b, size_t * out) {
    return !__builtin_add_overflow(a, b, out);
}

// Carves one object from the arena; NULL when it does not fit.
struct ggml_object * new_object(struct ggml_context * ctx, enum ggml_object_type type, size_t size) {
    // offs points at the payload, past the header, so offs + size is the first free byte. After
    // one payload of 336 bytes it is 32 + 336 = 368, where the next header goes.
    const size_t cur_end = ctx->objects_end ? ctx->objects_end->offs + ctx->objects_end->size : 0;
    size_t size_needed = 0;
    if (!checked_add(size, GGML_MEM_ALIGN - 1, &size_needed)) {
        return nullptr;
    }
    // Rounds up to the alignment, which must be a power of two: with 16, a size of 20 becomes 35
    // and then 32.
    size_needed &= ~(size_t)(GGML_MEM_ALIGN - 1);
    size_t end = 0;
    if (!checked_add(cur_end, size_needed, &end) || !checked_add(end, GGML_OBJECT_SIZE, &end) || end > ctx->mem_size) {
        return nullptr;
    }
    auto * obj = (struct ggml_object *)((char *)ctx->mem_buffer + cur_end);
    obj->offs = cur_end + GGML_OBJECT_SIZE;
    obj->size = size_needed;
    obj->next = nullptr;
    obj->type = type;
    if (ctx->objects_end) {
        ctx->objects_end->next = obj;
    } else {
        ctx->objects_begin = obj;
    }
    ctx->objects_end = obj;
    ctx->n_objects++;
    return obj;
}

} // namespace ggml_internal

extern "C" {

struct ggml_context * ggml_init(struct ggml_init_params params) {
    auto * ctx = new (std::nothrow) ggml_context{};
    if (!ctx) {
        return nullptr;
    }
    size_t mem_size = params.mem_size;
    if (mem_size == 0) {
        mem_size = GGML_MEM_ALIGN;
    }
    mem_size = GGML_PAD(mem_size, GGML_MEM_ALIGN);
    ctx->mem_size = mem_size;
    ctx->no_alloc = params.no_alloc;
    if (params.mem_buffer) {
        ctx->mem_buffer = params.mem_buffer;
        ctx->mem_buffer_owned = false;
    } else {
        // aligned_alloc expects a size that is a multiple of the alignment, hence the second
        // padding. mem_size keeps the smaller figure, so the extra tail is not handed out.
        ctx->mem_buffer = std::aligned_alloc(64, GGML_PAD(mem_size, 64));
        if (!ctx->mem_buffer) {
            delete ctx;
            return nullptr;
        }
        ctx->mem_buffer_owned = true;
    }
    return ctx;
}

void ggml_free(struct ggml_context * ctx) {
    if (!ctx) {
        return;
    }
    if (ctx->mem_buffer_owned) {
        std::free(ctx->mem_buffer);
    }
    delete ctx;
}

// The bytes stay until new objects overwrite them, but pointers to earlier tensors must no longer
// be used.
void ggml_reset(struct ggml_context * ctx) {
    if (!ctx) {
        return;
    }
    ctx->n_objects = 0;
    ctx->objects_begin = nullptr;
    ctx->objects_end = nullptr;
}

size_t ggml_used_mem(const struct ggml_context * ctx) {
    if (!ctx || !ctx->objects_end) {
        return 0;
    }
    return ctx->objects_end->offs + ctx->objects_end->size;
}

size_t ggml_get_mem_size(const struct ggml_context * ctx) {
    return ctx ? ctx->mem_size : 0;
}

void * ggml_get_mem_buffer(const struct ggml_context * ctx) {
    return ctx ? ctx->mem_buffer : nullptr;
}

bool ggml_get_no_alloc(struct ggml_context * ctx) {
    return ctx ? ctx->no_alloc : false;
}

void ggml_set_no_alloc(struct ggml_context * ctx, bool no_alloc) {
    if (ctx) {
        ctx->no_alloc = no_alloc;
    }
}

size_t ggml_tensor_overhead(void) {
    return GGML_OBJECT_SIZE + GGML_TENSOR_SIZE;
}

struct ggml_tensor * ggml_get_first_tensor(const struct ggml_context * ctx) {
    if (!ctx) {
        return nullptr;
    }
    for (struct ggml_object * obj = ctx->objects_begin; obj; obj = obj->next) {
        if (obj->type == GGML_OBJECT_TYPE_TENSOR) {
            return (struct ggml_tensor *)((char *)ctx->mem_buffer + obj->offs);
        }
    }
    return nullptr;
}

struct ggml_tensor * ggml_get_next_tensor(const struct ggml_context * ctx, struct ggml_tensor * tensor) {
    if (!ctx || !tensor) {
        return nullptr;
    }
    // Steps back to the header that new_object() put directly before the payload, so the tensor
    // must come from this context's arena.
    auto * obj = (struct ggml_object *)((char *)tensor - GGML_OBJECT_SIZE);
    for (obj = obj->next; obj; obj = obj->next) {
        if (obj->type == GGML_OBJECT_TYPE_TENSOR) {
            return (struct ggml_tensor *)((char *)ctx->mem_buffer + obj->offs);
        }
    }
    return nullptr;
}

struct ggml_tensor * ggml_get_tensor(struct ggml_context * ctx, const char * name) {
    if (!name) {
        return nullptr;
    }
    // With duplicate names the tensor created first is returned.
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        if (std::strcmp(t->name, name) == 0) {
            return t;
        }
    }
    return nullptr;
}

} // extern "C"

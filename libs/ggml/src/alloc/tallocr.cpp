// Linear tensor allocator and whole-context allocation into one buffer.
#include "../backend/ggml-backend-impl.h"
#include "../core/ggml-impl.h"
#include "ggml-alloc.h"

using ggml_internal::checked_add;

namespace {

// Views are left out because they take their address from their source and would otherwise be
// counted twice.
bool needs_storage(const struct ggml_tensor * t) {
    return t->data == nullptr && t->view_src == nullptr;
}

// Sum of the aligned sizes of the context's tensors that need storage; false on overflow.
bool ctx_alloc_size(struct ggml_context * ctx, ggml_backend_buffer_type_t buft, size_t * out) {
    // Rounds each tensor the way ggml_tallocr_alloc does, so the sum matches what the allocator
    // will consume. With alignment 32, tensors of 100 and 40 bytes add up to 128 + 64 = 192.
    const size_t alignment = ggml_backend_buft_get_alignment(buft);
    size_t total = 0;
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        if (!needs_storage(t)) {
            continue;
        }
        size_t sz = 0;
        if (!checked_add(ggml_backend_buft_get_alloc_size(buft, t), alignment - 1, &sz)) {
            return false;
        }
        sz &= ~(alignment - 1);
        if (!checked_add(total, sz, &total)) {
            return false;
        }
    }
    *out = total;
    return true;
}

} // namespace

extern "C" {

struct ggml_tallocr ggml_tallocr_new(ggml_backend_buffer_t buffer) {
    struct ggml_tallocr talloc {};
    talloc.buffer = buffer;
    talloc.base = ggml_backend_buffer_get_base(buffer);
    talloc.alignment = buffer ? ggml_backend_buffer_get_alignment(buffer) : 1;
    if (talloc.alignment == 0) {
        talloc.alignment = 1;
    }
    // Offsets are relative to base, so a base that is not aligned itself needs a first gap: base
    // 4112 with alignment 32 pads to 4128 and starts at offset 16.
    talloc.offset = talloc.base ? (size_t)(GGML_PAD((uintptr_t)talloc.base, talloc.alignment) - (uintptr_t)talloc.base)
                                : 0;
    return talloc;
}

enum ggml_status ggml_tallocr_alloc(struct ggml_tallocr * talloc, struct ggml_tensor * tensor) {
    if (!talloc || !talloc->buffer || !talloc->base || !tensor) {
        return GGML_STATUS_FAILED;
    }
    size_t size = 0;
    if (!checked_add(ggml_backend_buffer_get_alloc_size(talloc->buffer, tensor), talloc->alignment - 1, &size)) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    size &= ~(talloc->alignment - 1);
    size_t end = 0;
    // The end is computed before anything is bound, so a tensor that does not fit leaves both
    // itself and the allocator unchanged.
    if (!checked_add(talloc->offset, size, &end) || end > ggml_backend_buffer_get_size(talloc->buffer)) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    void * addr = (char *)talloc->base + talloc->offset;
    const enum ggml_status st = ggml_backend_tensor_alloc(talloc->buffer, tensor, addr);
    // The offset advances only on success, so a failed call uses up no space.
    if (st == GGML_STATUS_SUCCESS) {
        talloc->offset = end;
    }
    return st;
}

size_t ggml_backend_alloc_ctx_tensors_from_buft_size(struct ggml_context * ctx, ggml_backend_buffer_type_t buft) {
    size_t total = 0;
    // Zero can mean bad arguments, an overflowing sum or a context where no tensor needs storage.
    if (!ctx || !buft || !ctx_alloc_size(ctx, buft, &total)) {
        return 0;
    }
    return total;
}

ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors_from_buft(struct ggml_context * ctx,
                                                               ggml_backend_buffer_type_t buft) {
    size_t total = 0;
    // Null is also returned when nothing needs storage, so it does not by itself indicate a
    // failure.
    if (!ctx || !buft || !ctx_alloc_size(ctx, buft, &total) || total == 0 ||
        total > ggml_backend_buft_get_max_size(buft)) {
        return nullptr;
    }
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, total);
    if (!buffer) {
        return nullptr;
    }
    struct ggml_tallocr talloc = ggml_tallocr_new(buffer);
    bool ok = true;
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t && ok; t = ggml_get_next_tensor(ctx, t)) {
        if (needs_storage(t)) {
            ok = ggml_tallocr_alloc(&talloc, t) == GGML_STATUS_SUCCESS;
        }
    }
    // Views wait for a second pass because a view needs its source's final address. Only those
    // whose source lies in the new buffer are bound; views that already have a buffer are skipped.
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t && ok; t = ggml_get_next_tensor(ctx, t)) {
        if (t->view_src && !t->buffer && t->view_src->buffer == buffer) {
            ok = ggml_backend_view_init(t) == GGML_STATUS_SUCCESS;
        }
    }
    if (!ok) {
        // Leave no tensor pointing into a buffer that is about to go away.
        for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
            // Matching on the buffer also catches views bound in the second pass, while tensors
            // stored elsewhere keep their data.
            if (t->buffer == buffer) {
                t->buffer = nullptr;
                t->data = nullptr;
            }
        }
        ggml_backend_buffer_free(buffer);
        return nullptr;
    }
    return buffer;
}

ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors(struct ggml_context * ctx, ggml_backend_t backend) {
    return ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_get_default_buffer_type(backend));
}

} // extern "C"

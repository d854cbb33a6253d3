// Builders of the ops that rearrange or convert whole tensors.
#include "ggml-impl.h"

using namespace ggml_internal;

namespace {

// Element types whose values can be moved one by one.
bool is_plain(enum ggml_type t) {
    // Validity is tested first, so the block size is only looked up for a known type.
    // Block-quantized types are excluded because a single value in them has no address of its own.
    return type_is_valid(t) && ggml_blck_size(t) == 1;
}

struct ggml_tensor * repeat_impl(struct ggml_context * ctx, struct ggml_tensor * a, const int64_t * ne) {
    if (!a || !is_plain(a->type) || ggml_is_empty(a)) {
        return nullptr;
    }
    // Each target dim must be a whole multiple of a's: 4 can grow to 12 but not to 6. The empty
    // test above guarantees nonzero divisors.
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (ne[i] < 1 || ne[i] % a->ne[i] != 0) {
            return nullptr;
        }
    }
    struct ggml_tensor * result = ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, ne);
    if (!result) {
        return nullptr;
    }
    result->op = GGML_OP_REPEAT;
    result->src[0] = a;
    return result;
}

} // namespace

extern "C" {

struct ggml_tensor * ggml_cast(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_type type) {
    if (!a) {
        return nullptr;
    }
    struct ggml_tensor * result = ggml_new_tensor(ctx, type, GGML_MAX_DIMS, a->ne);
    if (!result) {
        return nullptr;
    }
    ggml_format_name(result, "%s (copy)", a->name);
    result->op = GGML_OP_CPY;
    result->src[0] = a;
    // The result is its own destination, which gives the op the same source and destination slots
    // as ggml_cpy. The graph walk does not loop on it, because a tensor is marked visited before
    // its sources are followed.
    result->src[1] = result;
    return result;
}

struct ggml_tensor * ggml_concat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int dim) {
    if (!a || !b || dim < 0 || dim >= GGML_MAX_DIMS || a->type != b->type || !is_plain(a->type)) {
        return nullptr;
    }
    int64_t ne[GGML_MAX_DIMS];
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        // All dims except the joined one must match: [4, 3] and [4, 5] join along dim 1 into [4,
        // 8].
        if (i != dim && a->ne[i] != b->ne[i]) {
            return nullptr;
        }
        ne[i] = a->ne[i];
    }
    // Refuses a joined length that does not fit in 64 bits; otherwise it replaces the length
    // copied from a.
    if (__builtin_add_overflow(a->ne[dim], b->ne[dim], &ne[dim])) {
        return nullptr;
    }
    struct ggml_tensor * result = ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, ne);
    if (!result) {
        return nullptr;
    }
    const int32_t param = dim;
    set_op_params(result, &param, sizeof(param));
    result->op = GGML_OP_CONCAT;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Only the shape of b is read. It does not become a source, so the result does not depend on b in
// the graph.
struct ggml_tensor * ggml_repeat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return b ? repeat_impl(ctx, a, b->ne) : nullptr;
}

struct ggml_tensor * ggml_repeat_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                    int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return repeat_impl(ctx, a, ne);
}

} // extern "C"

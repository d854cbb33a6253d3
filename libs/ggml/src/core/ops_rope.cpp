// Builder of the rotary position embedding.
#include "ggml-impl.h"

using namespace ggml_internal;

extern "C" {

struct ggml_tensor * ggml_rope_ext(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                   struct ggml_tensor * c, int n_dims, int mode, int n_ctx_orig, float freq_base,
                                   float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                   float beta_slow) {
    // b carries one I32 position for each index of a's third dim. n_dims counts the rotated
    // elements of a row: they turn in pairs, so it must be even, and it can't exceed the row
    // length.
    if (!a || !b || a->type != GGML_TYPE_F32 || b->type != GGML_TYPE_I32 || !ggml_is_vector(b) ||
        b->ne[0] != a->ne[2] || n_dims < 2 || n_dims % 2 != 0 || n_dims > a->ne[0] ||
        (mode != 0 && mode != GGML_ROPE_TYPE_NEOX) || ext_factor != 0.0f) {
        return nullptr;
    }
    // c is optional and needs at least one factor per rotated pair: n_dims = 64 asks for 32
    // floats.
    if (c && (c->type != GGML_TYPE_F32 || !ggml_is_contiguous(c) || ggml_nelements(c) < n_dims / 2)) {
        return nullptr;
    }
    struct ggml_tensor * result = ggml_dup_tensor(ctx, a);
    if (!result) {
        return nullptr;
    }
    // Slots 0 to 4 hold integers, with 0 and 3 left at zero, and slots 5 to 10 hold the floats.
    // The floats are copied as raw bits, because assigning them to int32_t slots would turn 0.5
    // into 0.
    int32_t params[11] = {0, n_dims, mode, 0, n_ctx_orig};
    const float fparams[6] = {freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow};
    static_assert(sizeof(fparams) == 6 * sizeof(int32_t), "float parameters fill six slots");
    __builtin_memcpy(params + 5, fparams, sizeof(fparams));
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_ROPE;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;
    return result;
}

} // extern "C"

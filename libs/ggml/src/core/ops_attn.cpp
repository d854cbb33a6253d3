// Builders of the fused attention ops.
#include "ggml-ext.h"
#include "ggml-impl.h"

using namespace ggml_internal;

namespace {

bool is_kv_type(enum ggml_type t) {
    return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_Q8_0;
}

// Rows of the operand must be packed (elements contiguous); rows themselves may be strided.
bool rows_packed(const struct ggml_tensor * t) {
    return ggml_is_contiguous_rows(t);
}

// Mask operand: ne0 covers the keys, dims 2 and 3 divide the query's.
bool mask_fits(const struct ggml_tensor * mask, enum ggml_type type, const struct ggml_tensor * q, int64_t n_kv) {
    // A mask may have more columns than there are keys. A mask dim of 1 divides any size, so one
    // mask can serve all of the query's dims 2 and 3.
    return mask->type == type && rows_packed(mask) && mask->ne[0] >= n_kv && q->ne[2] % mask->ne[2] == 0 &&
           q->ne[3] % mask->ne[3] == 0;
}

// Dims 1 and 2 of the query are swapped in the result, and the row length comes from v. With q
// [64, 10, 8, 1] and v [32, 20, 8, 1] the result is [32, 8, 10, 1]. Null means the tensor could
// not be created, and both builders pass it on.
struct ggml_tensor * attention_result(struct ggml_context * ctx, const struct ggml_tensor * q,
                                      const struct ggml_tensor * v, enum ggml_op op) {
    struct ggml_tensor * result = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], q->ne[1], q->ne[3]);
    if (result) {
        result->op = op;
    }
    return result;
}

} // namespace

extern "C" {

struct ggml_tensor * ggml_flash_attn_ext(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                         struct ggml_tensor * v, struct ggml_tensor * mask, float scale,
                                         float max_bias, float logit_softcap) {
    // Empty operands are refused here because the next check uses the dims of k as divisors.
    if (!q || !k || !v || q->type != GGML_TYPE_F32 || !is_kv_type(k->type) || k->type != v->type ||
        !rows_packed(q) || !rows_packed(k) || !rows_packed(v) || ggml_is_empty(q) || ggml_is_empty(k) ||
        ggml_is_empty(v)) {
        return nullptr;
    }
    // k and v must agree in all but row length. The query's dims 2 and 3 may be multiples of
    // theirs: 8 against 2 means each k and v slice serves 4 query slices.
    if (k->ne[0] != q->ne[0] || q->ne[2] % k->ne[2] != 0 || q->ne[3] % k->ne[3] != 0 || k->ne[1] != v->ne[1] ||
        k->ne[2] != v->ne[2] || k->ne[3] != v->ne[3]) {
        return nullptr;
    }
    // A mask must be f16 and have at least one row per query row. Without a mask, a positive
    // max_bias is refused, because the bias is applied through the mask.
    if (mask ? !mask_fits(mask, GGML_TYPE_F16, q, k->ne[1]) || mask->ne[1] < q->ne[1] : max_bias > 0.0f) {
        return nullptr;
    }
    struct ggml_tensor * result = attention_result(ctx, q, v, GGML_OP_FLASH_ATTN_EXT);
    if (!result) {
        return nullptr;
    }
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    result->src[3] = mask;
    // The fourth slot is a placeholder that ggml_flash_attn_ext_set_prec overwrites with an
    // integer. The bits of 0.0f are all zero, so it reads as 0 until then.
    const float params[4] = {scale, max_bias, logit_softcap, 0.0f};
    set_op_params(result, params, sizeof(params));
    return result;
}

void ggml_flash_attn_ext_set_prec(struct ggml_tensor * a, enum ggml_prec prec) {
    if (a && a->op == GGML_OP_FLASH_ATTN_EXT) {
        a->op_params[3] = prec; // the CPU accumulates in f32 either way
    }
}

struct ggml_tensor * ggml_flash_attn_rel_pos(struct ggml_context * ctx, struct ggml_tensor * q_u,
                                             struct ggml_tensor * q_v, struct ggml_tensor * k, struct ggml_tensor * r,
                                             struct ggml_tensor * v, struct ggml_tensor * mask, float scale) {
    // This order is also the order of the source slots filled below, so changing it changes what
    // each slot means.
    struct ggml_tensor * operands[5] = {q_u, q_v, k, r, v};
    for (struct ggml_tensor * t : operands) {
        if (!t || t->type != GGML_TYPE_F32 || !rows_packed(t) || ggml_is_empty(t)) {
            return nullptr;
        }
    }
    // r needs one row per relative offset between a query and a key position. With 10 queries and
    // 12 keys that is 10 + 12 - 1 = 21 rows. Only dim 2 may be shared between query slices; dim 3
    // must be equal everywhere.
    if (!ggml_are_same_shape(q_u, q_v) || k->ne[0] != q_u->ne[0] || r->ne[0] != q_u->ne[0] ||
        q_u->ne[2] % k->ne[2] != 0 || k->ne[1] != v->ne[1] || r->ne[2] != k->ne[2] || v->ne[2] != k->ne[2] ||
        k->ne[3] != q_u->ne[3] || r->ne[3] != q_u->ne[3] || v->ne[3] != q_u->ne[3] ||
        r->ne[1] != q_u->ne[1] + k->ne[1] - 1) {
        return nullptr;
    }
    // The mask is optional, but here it must be f32, not the f16 that ggml_flash_attn_ext asks
    // for.
    if (mask && !mask_fits(mask, GGML_TYPE_F32, q_u, k->ne[1])) {
        return nullptr;
    }
    struct ggml_tensor * result = attention_result(ctx, q_u, v, GGML_OP_FLASH_ATTN_REL_POS);
    if (!result) {
        return nullptr;
    }
    for (int i = 0; i < 5; ++i) {
        result->src[i] = operands[i];
    }
    // Stays null without a mask, which the graph walk skips.
    result->src[5] = mask;
    set_op_params(result, &scale, sizeof(scale));
    return result;
}

} // extern "C"

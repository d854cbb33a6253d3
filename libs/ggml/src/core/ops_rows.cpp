// Builders of the row gather and scatter ops.
#include "ggml-impl.h"

using namespace ggml_internal;

extern "C" {

struct ggml_tensor * ggml_get_rows(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    // Dims 1 and 2 of b pair with dims 2 and 3 of a, so each matrix of a has its own index list.
    // With a of {64, 100, 8, 1} and b of {5, 8, 1, 1} the result is {64, 5, 8, 1}. It is F32
    // whatever a's type, hence the demand for a to_float conversion.
    if (!a || !b || b->type != GGML_TYPE_I32 || b->ne[1] != a->ne[2] || b->ne[2] != a->ne[3] || b->ne[3] != 1 ||
        !ggml_get_type_traits(a->type) || !ggml_get_type_traits(a->type)->to_float ||
        !ggml_is_contiguous_rows(a)) {
        return nullptr;
    }
    struct ggml_tensor * result = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a->ne[0], b->ne[0], b->ne[1], b->ne[2]);
    if (!result) {
        return nullptr;
    }
    result->op = GGML_OP_GET_ROWS;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

struct ggml_tensor * ggml_set_rows(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                   struct ggml_tensor * c) {
    // b supplies the rows and c the target row numbers, whose values are not examined here. The
    // zero tests on c's dims must stay ahead of the modulo tests that divide by them. One list can
    // serve several matrices: b of {64, 3, 4, 1} works with c of {3, 1, 1, 1}.
    if (!a || !b || !c || b->type != GGML_TYPE_F32 || c->type != GGML_TYPE_I32 ||
        (a->type != GGML_TYPE_F32 && a->type != GGML_TYPE_F16 && a->type != GGML_TYPE_Q8_0) ||
        !ggml_is_contiguous_rows(a) || a->ne[0] != b->ne[0] || a->ne[2] != b->ne[2] || a->ne[3] != b->ne[3] ||
        b->ne[1] != c->ne[0] || c->ne[1] == 0 || c->ne[2] == 0 || b->ne[2] % c->ne[1] != 0 ||
        b->ne[3] % c->ne[2] != 0 || c->ne[3] != 1) {
        return nullptr;
    }
    // A view, not a new tensor: the result shares a's memory and strides, so rows not named in c
    // keep their contents.
    struct ggml_tensor * result = ggml_view_tensor(ctx, a);
    if (!result) {
        return nullptr;
    }
    result->op = GGML_OP_SET_ROWS;
    result->src[0] = b;
    result->src[1] = c;
    // The write lands in the destination's memory: the graph orders it after whatever produces it.
    result->src[2] = a;
    return result;
}

} // extern "C"

// Builders of the ops along a sequence's frames: max pooling and the LSTM recurrence.
#include "ggml-ext.h"
#include "ggml-impl.h"

using namespace ggml_internal;

namespace {

// Accepts a null pointer and answers false, so callers can test an argument before reading its
// shape.
bool contiguous_f32(const struct ggml_tensor * t) {
    return t && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t);
}

} // namespace

extern "C" {

struct ggml_tensor * ggml_max_pool_1d(struct ggml_context * ctx, struct ggml_tensor * a, int k, int s) {
    if (!a || a->type != GGML_TYPE_F32 || k < 1 || s < 1 || a->ne[0] < k) {
        return nullptr;
    }
    // Only whole windows count. With 10 frames, k = 3 and s = 2 this gives 7 / 2 + 1 = 4 windows,
    // starting at 0, 2, 4 and 6; frame 9 falls in none. The check that a row holds at least k
    // frames keeps the numerator from going negative.
    const int64_t ne[4] = {(a->ne[0] - k) / s + 1, a->ne[1], a->ne[2], a->ne[3]};
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    if (!result) {
        return nullptr;
    }
    const int32_t params[2] = {k, s};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_MAX_POOL_1D;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_lstm_seq(struct ggml_context * ctx, struct ggml_tensor * x, struct ggml_tensor * w,
                                   struct ggml_tensor * r, struct ggml_tensor * b) {
    if (!contiguous_f32(x) || !contiguous_f32(w) || !contiguous_f32(r) || !contiguous_f32(b) || x->ne[3] != 1) {
        return nullptr;
    }
    // The sizes are taken from r and w, and the remaining shapes are checked against them. The
    // factor 4 stands for the LSTM's three gates and its cell candidate. For hidden = 128, two
    // directions and x of {80, T, B}, w is {80, 512, 2}, r is {128, 512, 2} and b is {512, 2}.
    const int64_t hidden = r->ne[0], directions = w->ne[2];
    const bool shapes = hidden > 0 && (directions == 1 || directions == 2) && w->ne[0] == x->ne[0] &&
                        w->ne[1] == 4 * hidden && w->ne[3] == 1 && r->ne[1] == 4 * hidden && r->ne[2] == directions &&
                        r->ne[3] == 1 && b->ne[0] == 4 * hidden && b->ne[1] == directions && b->ne[2] == 1 && b->ne[3] == 1;
    if (!shapes) {
        return nullptr;
    }
    // Both directions share one output row, so hidden = 128 with two directions gives rows of 256.
    const int64_t ne[4] = {hidden * directions, x->ne[1], x->ne[2], 1};
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    if (!result) {
        return nullptr;
    }
    result->op = GGML_OP_LSTM_SEQ;
    result->src[0] = x;
    result->src[1] = w;
    result->src[2] = r;
    result->src[3] = b;
    return result;
}

} // extern "C"

// Row reductions: mean (f32) and the first index of the row maximum (f32 to i32).
#include "../cpu-impl.h"
#include "tensor_rows.h"

#include <cmath>

namespace ggml_cpu {

// The two ops need different layouts: a mean goes out through row_of, so dst may have strides,
// while the argmax stores into dst->data by row number and so needs a contiguous dst and a matrix
// source.
bool supports_reduce(const struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    if (!a || a->type != GGML_TYPE_F32) {
        return false;
    }
    if (dst->op == GGML_OP_MEAN) {
        return dst->type == GGML_TYPE_F32 && dst->ne[0] == 1 && dst->ne[1] == a->ne[1] && dst->ne[2] == a->ne[2] &&
               dst->ne[3] == a->ne[3];
    }
    return dst->type == GGML_TYPE_I32 && ggml_is_matrix(a) && ggml_nelements(dst) == a->ne[1] &&
           ggml_is_contiguous(dst);
}

void forward_mean(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    int64_t r0, r1;
    split_rows(ggml_nrows(a), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        const char * x = row_of(a, r);
        // Summed in double, so a long row does not lose its small addends to a large float total;
        // only the quotient is narrowed.
        double sum = 0.0;
        for (int64_t i = 0; i < a->ne[0]; ++i) {
            sum += *(const float *)(x + i * a->nb[0]);
        }
        *(float *)row_of(dst, r) = (float)(sum / (double)a->ne[0]);
    }
}

void forward_argmax_first(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    int64_t r0, r1;
    split_rows(a->ne[1], params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        const char * x = row_at(a, r, 0, 0);
        int32_t best = 0;
        float best_value = 0.0f;
        bool found = false;
        for (int64_t i = 0; i < a->ne[0]; ++i) {
            const float v = *(const float *)(x + i * a->nb[0]);
            // NaNs are passed over, and the strict comparison keeps the earliest of equal values:
            // {NaN, -3, -1, -1} gives 2. `found` lets the first number win whatever its sign; a
            // row that is empty or all NaN gives 0.
            if (!std::isnan(v) && (!found || v > best_value)) {
                best = (int32_t)i;
                best_value = v;
                found = true;
            }
        }
        ((int32_t *)dst->data)[r] = best;
    }
}

} // namespace ggml_cpu

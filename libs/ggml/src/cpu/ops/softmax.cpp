// softmax(a * scale + slope * mask) over rows, with an f32 or f16 mask broadcast over dims 2 and 3.
#include "../cpu-impl.h"
#include "../simd/kernels.h"
#include "alibi.h"
#include "tensor_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace ggml_cpu {

bool supports_soft_max(const struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    return a && a->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 && ggml_are_same_shape(a, dst) &&
           dst->nb[0] == sizeof(float);
}

void forward_soft_max(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * mask = dst->src[1];
    float scale, max_bias;
    std::memcpy(&scale, &dst->op_params[0], sizeof(float));
    std::memcpy(&max_bias, &dst->op_params[1], sizeof(float));
    const KernelTable & k = kernels();
    const int64_t n = a->ne[0];
    int64_t r0, r1;
    split_rows(ggml_nrows(a), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i1 = r % a->ne[1], i2 = (r / a->ne[1]) % a->ne[2], i3 = r / (a->ne[1] * a->ne[2]);
        const char * x = row_at(a, i1, i2, i3);
        auto * y = (float *)row_at(dst, i1, i2, i3);
        if (a->nb[0] == sizeof(float)) {
            std::memcpy(y, x, (size_t)n * sizeof(float));
            if (scale != 1.0f) {
                k.scale_f32(y, n, scale);
            }
        } else {
            for (int64_t i = 0; i < n; ++i) {
                y[i] = *(const float *)(x + i * (int64_t)a->nb[0]) * scale;
            }
        }
        const float * mf = nullptr; // the mask row as added, where there is a mask
        if (mask) {
            const float slope = alibi_slope(max_bias, i2, a->ne[2]);
            const char * m = row_at(mask, i1, i2 % mask->ne[2], i3 % mask->ne[3]);
            mf = (const float *)m;
            if (mask->type == GGML_TYPE_F16) {
                thread_local std::vector<float> row;
                row.resize((size_t)n);
                k.fp16_to_fp32((const ggml_fp16_t *)m, row.data(), n);
                mf = row.data();
            }
            if (slope != 1.0f) {
                // ALiBi: the mask row times the head's slope.
                thread_local std::vector<float> scaled;
                scaled.assign(mf, mf + n);
                k.scale_f32(scaled.data(), n, slope);
                mf = scaled.data();
            }
            k.add_f32(y, mf, y, n);
        }
        const float max = k.max_f32(y, n);
        if (max == -INFINITY) {
            // Every position masked: no distribution exists; give zeros rather than NaN. The maximum passes
            // NaN scores by, but they mask nothing: a row of them (or of them and -inf) stays NaN, unless the
            // mask hides them too.
            bool nan = false;
            for (int64_t i = 0; i < n; ++i) {
                nan = nan || (std::isnan(y[i]) && !(mf && mf[i] == -INFINITY));
            }
            std::fill(y, y + n, nan ? NAN : 0.0f);
            continue;
        }
        const float sum = k.exp_sub_sum(y, n, max);
        k.scale_f32(y, n, 1.0f / sum);
    }
}

} // namespace ggml_cpu

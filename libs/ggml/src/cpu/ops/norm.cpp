// Row normalisations (norm, rms_norm) and group normalisation of f32 tensors of any strides.
#include "../cpu-impl.h"
#include "tensor_rows.h"

#include <cmath>
#include <cstring>

namespace ggml_cpu {

namespace {

float param_f32(const struct ggml_tensor * t, int i) {
    float v;
    std::memcpy(&v, &t->op_params[i], sizeof(v));
    return v;
}

inline float at(const char * row, size_t nb0, int64_t i) {
    return *(const float *)(row + i * (int64_t)nb0);
}

} // namespace

bool supports_norm(const struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    return a && a->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 && ggml_are_same_shape(a, dst);
}

void forward_norm(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const float eps = param_f32(dst, 0);
    const int64_t n = a->ne[0];
    const bool rms = dst->op == GGML_OP_RMS_NORM;
    int64_t r0, r1;
    split_rows(ggml_nrows(a), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        const char * x = row_of(a, r);
        char * y = row_of(dst, r);
        double mean = 0.0;
        if (!rms) {
            for (int64_t i = 0; i < n; ++i) {
                mean += at(x, a->nb[0], i);
            }
            mean /= (double)n;
        }
        double sq = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            const double v = at(x, a->nb[0], i) - mean;
            sq += v * v;
        }
        const float inv = (float)(1.0 / std::sqrt(sq / (double)n + (double)eps));
        for (int64_t i = 0; i < n; ++i) {
            *(float *)(y + i * (int64_t)dst->nb[0]) = (float)(at(x, a->nb[0], i) - mean) * inv;
        }
    }
}

void forward_group_norm(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const int32_t n_groups = dst->op_params[0];
    const float eps = param_f32(dst, 1);
    const int64_t per_group = (a->ne[2] + n_groups - 1) / n_groups;
    int64_t g0, g1;
    split_rows((int64_t)n_groups * a->ne[3], params->ith, params->nth, &g0, &g1);
    for (int64_t g = g0; g < g1; ++g) {
        const int64_t i3 = g / n_groups;
        const int64_t c0 = (g % n_groups) * per_group;
        const int64_t c1 = c0 + per_group < a->ne[2] ? c0 + per_group : a->ne[2];
        if (c0 >= c1) {
            continue;
        }
        double sum = 0.0;
        for (int64_t c = c0; c < c1; ++c) {
            for (int64_t i1 = 0; i1 < a->ne[1]; ++i1) {
                const char * x = row_at(a, i1, c, i3);
                for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) {
                    sum += at(x, a->nb[0], i0);
                }
            }
        }
        const double count = (double)((c1 - c0) * a->ne[1] * a->ne[0]);
        const double mean = sum / count;
        double sq = 0.0;
        for (int64_t c = c0; c < c1; ++c) {
            for (int64_t i1 = 0; i1 < a->ne[1]; ++i1) {
                const char * x = row_at(a, i1, c, i3);
                for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) {
                    const double v = at(x, a->nb[0], i0) - mean;
                    sq += v * v;
                }
            }
        }
        const float inv = (float)(1.0 / std::sqrt(sq / count + (double)eps));
        for (int64_t c = c0; c < c1; ++c) {
            for (int64_t i1 = 0; i1 < a->ne[1]; ++i1) {
                const char * x = row_at(a, i1, c, i3);
                char * y = row_at(dst, i1, c, i3);
                for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) {
                    *(float *)(y + i0 * (int64_t)dst->nb[0]) = (float)(at(x, a->nb[0], i0) - mean) * inv;
                }
            }
        }
    }
}

} // namespace ggml_cpu

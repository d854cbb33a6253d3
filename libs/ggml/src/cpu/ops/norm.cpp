// Row normalisations (norm, rms_norm, and norm -> mul -> add as one pass) and group normalisation of f32
// tensors of any strides.
#include "../cpu-impl.h"
#include "../simd/kernels.h"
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

namespace {

// Mean (0 for rms_norm) and 1 / sqrt(variance + eps) of a row: the vector kernels sum in float lanes (the
// deviations from the mean, so no cancellation), the lane sums are combined in double. Finite values past
// 2^64 overflow those lanes (their squares, or the sum near float's largest): such a row is summed again in
// double, as strided rows are.
void row_stats(const struct ggml_tensor * a, const char * x, bool rms, float eps, float * mean, float * inv) {
    const int64_t n = a->ne[0];
    double m = 0.0, sq = 0.0;
    if (a->nb[0] == sizeof(float)) {
        const KernelTable & k = kernels();
        m = rms ? 0.0 : (double)k.sum_f32((const float *)x, n) / (double)n;
        sq = k.sum_sq_dev_f32((const float *)x, n, (float)m);
    }
    if (a->nb[0] != sizeof(float) || !std::isfinite(sq)) {
        m = 0.0;
        sq = 0.0;
        for (int64_t i = 0; !rms && i < n; ++i) {
            m += at(x, a->nb[0], i);
        }
        m /= (double)n;
        for (int64_t i = 0; i < n; ++i) {
            const double v = at(x, a->nb[0], i) - (float)m;
            sq += v * v;
        }
    }
    *mean = (float)m;
    *inv = (float)(1.0 / std::sqrt(sq / (double)n + (double)eps));
}

// Row r of the norm node `norm` into y (elements nb0 apart), times g and plus b where given.
void norm_row(const struct ggml_tensor * norm, int64_t r, char * y, size_t nb0, const float * g, const float * b) {
    const struct ggml_tensor * a = norm->src[0];
    const int64_t n = a->ne[0];
    const char * x = row_of(a, r);
    float mean, inv;
    row_stats(a, x, norm->op == GGML_OP_RMS_NORM, param_f32(norm, 0), &mean, &inv);
    if (a->nb[0] == sizeof(float) && nb0 == sizeof(float)) {
        kernels().norm_apply_f32((const float *)x, (float *)y, n, mean, inv, g, b);
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        *(float *)(y + i * (int64_t)nb0) = (at(x, a->nb[0], i) - mean) * inv;
    }
}

// Rows of the norm node `norm` into dst, times g and plus b where given (f32 rows of ne0 values).
void norm_rows(const compute_params * params, const struct ggml_tensor * norm, struct ggml_tensor * dst,
               const float * g, const float * b) {
    int64_t r0, r1;
    split_rows(ggml_nrows(norm->src[0]), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        norm_row(norm, r, row_of(dst, r), dst->nb[0], g, b);
    }
}

} // namespace

void forward_norm(const compute_params * params, struct ggml_tensor * dst) {
    norm_rows(params, dst, dst, nullptr, nullptr);
}

namespace {

bool one_row_of(const struct ggml_tensor * t, const struct ggml_tensor * norm) {
    return t && t->type == GGML_TYPE_F32 && t->ne[0] == norm->ne[0] && ggml_nelements(t) == t->ne[0] &&
           t->nb[0] == sizeof(float);
}

} // namespace

bool fusable_norm_mul(const struct ggml_tensor * norm, const struct ggml_tensor * mul) {
    return (norm->op == GGML_OP_NORM || norm->op == GGML_OP_RMS_NORM) && mul->op == GGML_OP_MUL &&
           mul->src[0] == norm && one_row_of(mul->src[1], norm) && supports_norm(norm) &&
           norm->src[0]->nb[0] == sizeof(float) && mul->type == GGML_TYPE_F32 && mul->nb[0] == sizeof(float) &&
           ggml_are_same_shape(norm, mul);
}

bool fusable_norm_mul_add(const struct ggml_tensor * norm, const struct ggml_tensor * mul,
                          const struct ggml_tensor * add) {
    return fusable_norm_mul(norm, mul) && add->op == GGML_OP_ADD && add->src[0] == mul &&
           one_row_of(add->src[1], norm) && add->type == GGML_TYPE_F32 && add->nb[0] == sizeof(float) &&
           ggml_are_same_shape(norm, add);
}

void forward_norm_mul_add(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * mul = dst->src[0];
    norm_rows(params, mul->src[0], dst, (const float *)mul->src[1]->data, (const float *)dst->src[1]->data);
}

// The gain multiplies the normalised value as the mul node would: the same bits.
void forward_norm_mul(const compute_params * params, struct ggml_tensor * dst) {
    norm_rows(params, dst->src[0], dst, (const float *)dst->src[1]->data, nullptr);
}

void norm_group_rows(struct ggml_tensor * const * group, int n, float * out, size_t stride) {
    const struct ggml_tensor * norm = group[0];
    const float * g = (const float *)group[1]->src[1]->data;
    const float * b = n == 3 ? (const float *)group[2]->src[1]->data : nullptr;
    for (int64_t r = 0; r < ggml_nrows(norm); ++r) {
        norm_row(norm, r, (char *)out + (size_t)r * stride, sizeof(float), g, b);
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

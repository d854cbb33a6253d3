// Rotary position embedding of [hd, heads, T, B] f32: adjacent pairs (mode 0) or NeoX halves.
#include "../cpu-impl.h"
#include "tensor_rows.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace ggml_cpu {

namespace {

constexpr int64_t RESEED = 64; // positions turned by steps before sin and cos are taken afresh

typedef float v4 __attribute__((vector_size(16), aligned(4)));

// Adjacent pairs of contiguous rows, two pairs a vector: y = x * c + (x with its pairs swapped) * s, where c
// holds each pair's cos twice and s its -sin and sin (the same products and sums as pair by pair).
void rotate_pairs(const float * x, float * y, int64_t n_dims, const float * c, const float * s) {
    int64_t j = 0;
    for (; j + 4 <= n_dims; j += 4) {
        const v4 xv = *(const v4 *)(x + j);
        *(v4 *)(y + j) = xv * *(const v4 *)(c + j) + __builtin_shufflevector(xv, xv, 1, 0, 3, 2) * *(const v4 *)(s + j);
    }
    for (; j < n_dims; j += 2) {
        const float x0 = x[j], x1 = x[j + 1];
        y[j] = x0 * c[j] + x1 * s[j];
        y[j + 1] = x1 * c[j + 1] + x0 * s[j + 1];
    }
}

} // namespace

bool supports_rope(const struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * pos = dst->src[1];
    return a && pos && a->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 && pos->type == GGML_TYPE_I32 &&
           ggml_are_same_shape(a, dst) && pos->ne[0] == a->ne[2] && ggml_is_contiguous(pos);
}

void forward_rope(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const auto * positions = (const int32_t *)dst->src[1]->data;
    const struct ggml_tensor * factors = dst->src[2];
    const int n_dims = dst->op_params[1];
    const bool neox = dst->op_params[2] == GGML_ROPE_TYPE_NEOX;
    float fp[6];
    std::memcpy(fp, &dst->op_params[5], sizeof(fp));
    const float freq_base = fp[0], freq_scale = fp[1], attn_factor = fp[3];
    const int64_t half = n_dims / 2;
    // Per pair: the angle of one position, and its cos and sin. Per position: cos and sin in double, then
    // the factors the rows take.
    thread_local std::vector<double> unit, unit_cos, unit_sin, cos_d, sin_d;
    thread_local std::vector<float> cos_t, sin_t, pair_cos, pair_sin;
    for (auto * v : {&unit, &unit_cos, &unit_sin, &cos_d, &sin_d}) {
        v->resize((size_t)half);
    }
    cos_t.resize((size_t)half);
    sin_t.resize((size_t)half);
    pair_cos.resize((size_t)n_dims);
    pair_sin.resize((size_t)n_dims);
    for (int64_t i = 0; i < half; ++i) {
        double theta = std::pow((double)freq_base, -2.0 * (double)i / (double)n_dims) * freq_scale;
        if (factors) {
            theta /= ((const float *)factors->data)[i];
        }
        unit[(size_t)i] = theta;
        unit_cos[(size_t)i] = std::cos(theta);
        unit_sin[(size_t)i] = std::sin(theta);
    }
    int64_t t0, t1;
    split_rows(a->ne[2] * a->ne[3], params->ith, params->nth, &t0, &t1);
    const bool plain = !neox && a->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float);
    for (int64_t t = t0, turned = 0; t < t1; ++t) {
        const int64_t i2 = t % a->ne[2], i3 = t / a->ne[2];
        // A position one past the last turns every angle by one step (in double, off by about 1e-16 a
        // step), so a run of positions takes sin and cos afresh only every RESEED positions.
        const bool step = t > t0 && i2 > 0 && (int64_t)positions[i2] == (int64_t)positions[i2 - 1] + 1 && turned < RESEED;
        turned = step ? turned + 1 : 0;
        const double p = (double)positions[i2];
        for (int64_t i = 0; i < half; ++i) {
            double & c = cos_d[(size_t)i];
            double & sn = sin_d[(size_t)i];
            if (step) {
                const double c1 = c * unit_cos[(size_t)i] - sn * unit_sin[(size_t)i];
                sn = sn * unit_cos[(size_t)i] + c * unit_sin[(size_t)i];
                c = c1;
            } else {
                c = std::cos(p * unit[(size_t)i]);
                sn = std::sin(p * unit[(size_t)i]);
            }
            cos_t[(size_t)i] = (float)c * attn_factor;
            sin_t[(size_t)i] = (float)sn * attn_factor;
            pair_cos[(size_t)(2 * i)] = pair_cos[(size_t)(2 * i + 1)] = cos_t[(size_t)i];
            pair_sin[(size_t)(2 * i)] = -sin_t[(size_t)i];
            pair_sin[(size_t)(2 * i + 1)] = sin_t[(size_t)i];
        }
        for (int64_t i1 = 0; i1 < a->ne[1]; ++i1) {
            const char * x = row_at(a, i1, i2, i3);
            char * y = row_at(dst, i1, i2, i3);
            auto in = [&](int64_t i) { return *(const float *)(x + i * (int64_t)a->nb[0]); };
            auto out = [&](int64_t i) -> float & { return *(float *)(y + i * (int64_t)dst->nb[0]); };
            if (plain) {
                rotate_pairs((const float *)x, (float *)y, n_dims, pair_cos.data(), pair_sin.data());
            } else {
                for (int64_t i = 0; i < half; ++i) {
                    const int64_t j0 = neox ? i : 2 * i;
                    const int64_t j1 = neox ? i + half : 2 * i + 1;
                    const float x0 = in(j0), x1 = in(j1);
                    out(j0) = x0 * cos_t[(size_t)i] - x1 * sin_t[(size_t)i];
                    out(j1) = x0 * sin_t[(size_t)i] + x1 * cos_t[(size_t)i];
                }
            }
            for (int64_t i = n_dims; i < a->ne[0]; ++i) {
                out(i) = in(i);
            }
        }
    }
}

} // namespace ggml_cpu

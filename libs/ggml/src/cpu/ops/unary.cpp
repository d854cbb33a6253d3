// Element-wise functions of one tensor: scale, sqr, sqrt, log, sin, cos, the activations (f32; gelu also f16)
// and swoosh. The source may be strided; the result is packed.
#include "../cpu-impl.h"
#include "../simd/kernels.h"
#include "tensor_rows.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace ggml_cpu {

namespace {

float param_f32(const struct ggml_tensor * t, int i) {
    float v;
    std::memcpy(&v, &t->op_params[i], sizeof(v));
    return v;
}

template <typename F> void map_row(const float * x, float * y, int64_t n, F f) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = f(x[i]);
    }
}

// log(1 + exp(z)) = max(z, 0) + log1p(exp(-|z|)) never overflows. The exponential and the logarithm run
// through the vector kernels (the scalar calls cost more than the layer's products around them), log1p(u) as
// log(1 + u) * u / ((1 + u) - 1), which keeps the digits of a small u that 1 + u rounds away.
void swoosh_row(const struct ggml_tensor * dst, const float * x, float * y, int64_t n) {
    const float offset = param_f32(dst, 0), bias = param_f32(dst, 1), slope = param_f32(dst, 2);
    const KernelTable & k = kernels();
    thread_local std::vector<float> e, l;
    e.resize((size_t)n);
    l.resize((size_t)n);
    for (int64_t i = 0; i < n; ++i) {
        e[(size_t)i] = -std::fabs(x[i] - offset);
    }
    k.exp_sub_sum(e.data(), n, 0.0f);
    for (int64_t i = 0; i < n; ++i) {
        l[(size_t)i] = 1.0f + e[(size_t)i];
    }
    k.log_f32(l.data(), l.data(), n);
    for (int64_t i = 0; i < n; ++i) {
        const float u = e[(size_t)i], d = (1.0f + u) - 1.0f, z = x[i] - offset;
        const float log1p_u = d == 0.0f ? u : l[(size_t)i] * (u / d);
        y[i] = ((z > 0.0f ? z : 0.0f) + log1p_u) - slope * x[i] - bias; // a NaN z adds 0, as fmax would
    }
}

void apply_row(const struct ggml_tensor * dst, const float * x, float * y, int64_t n) {
    switch (dst->op) {
    case GGML_OP_SCALE: {
        const float s = param_f32(dst, 0), b = param_f32(dst, 1);
        map_row(x, y, n, [=](float v) { return v * s + b; });
        return;
    }
    case GGML_OP_SQR:
        map_row(x, y, n, [](float v) { return v * v; });
        return;
    case GGML_OP_SQRT:
        map_row(x, y, n, [](float v) { return std::sqrt(v); });
        return;
    case GGML_OP_LOG:
        kernels().log_f32(x, y, n);
        return;
    case GGML_OP_SIN:
        map_row(x, y, n, [](float v) { return std::sin(v); });
        return;
    case GGML_OP_COS:
        map_row(x, y, n, [](float v) { return std::cos(v); });
        return;
    case GGML_OP_SWOOSH:
        swoosh_row(dst, x, y, n);
        return;
    default:
        break;
    }
    switch (ggml_get_unary_op(dst)) {
    case GGML_UNARY_OP_TANH:
        kernels().tanh_f32(x, y, n);
        return;
    case GGML_UNARY_OP_RELU:
        relu_row(x, y, n);
        return;
    case GGML_UNARY_OP_SIGMOID:
        kernels().sigmoid_f32(x, y, n);
        return;
    case GGML_UNARY_OP_SILU:
        kernels().silu_f32(x, y, n);
        return;
    case GGML_UNARY_OP_GELU:
        kernels().gelu_f32(x, y, n);
        return;
    case GGML_UNARY_OP_GELU_ERF:
        kernels().gelu_erf_f32(x, y, n);
        return;
    default:
        return;
    }
}

} // namespace

void relu_row(const float * x, float * y, int64_t n) {
    map_row(x, y, n, [](float v) { return v > 0.0f ? v : 0.0f; });
}

bool supports_unary(const struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    if (!a || !ggml_are_same_shape(a, dst) || a->type != dst->type || !ggml_is_contiguous(dst)) {
        return false;
    }
    if (dst->op == GGML_OP_UNARY) {
        const enum ggml_unary_op op = ggml_get_unary_op(dst);
        const bool f16_ok = op == GGML_UNARY_OP_GELU || op == GGML_UNARY_OP_GELU_ERF;
        return a->type == GGML_TYPE_F32 || (f16_ok && a->type == GGML_TYPE_F16);
    }
    return a->type == GGML_TYPE_F32;
}

void forward_unary(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const int64_t n = a->ne[0];
    const KernelTable & k = kernels();
    int64_t r0, r1;
    split_rows(ggml_nrows(a), params->ith, params->nth, &r0, &r1);
    thread_local std::vector<float> in, out;
    in.resize((size_t)n);
    out.resize((size_t)n);
    for (int64_t r = r0; r < r1; ++r) {
        const char * src = row_of(a, r);
        char * d = row_of(dst, r);
        if (a->type == GGML_TYPE_F16) {
            if (a->nb[0] == sizeof(ggml_fp16_t)) {
                k.fp16_to_fp32((const ggml_fp16_t *)src, in.data(), n);
            } else {
                for (int64_t i = 0; i < n; ++i) {
                    in[(size_t)i] = ggml_fp16_to_fp32(*(const ggml_fp16_t *)(src + i * a->nb[0]));
                }
            }
            apply_row(dst, in.data(), out.data(), n);
            k.fp32_to_fp16(out.data(), (ggml_fp16_t *)d, n);
            continue;
        }
        if (a->nb[0] == sizeof(float)) {
            apply_row(dst, (const float *)src, (float *)d, n);
            continue;
        }
        for (int64_t i = 0; i < n; ++i) {
            in[(size_t)i] = *(const float *)(src + i * a->nb[0]);
        }
        apply_row(dst, in.data(), (float *)d, n);
    }
}

} // namespace ggml_cpu

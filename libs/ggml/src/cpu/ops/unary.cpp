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

void swoosh_row(const struct ggml_tensor * dst, const float * x, float * y, int64_t n) {
    kernels().swoosh_f32(x, y, n, param_f32(dst, 0), param_f32(dst, 1), param_f32(dst, 2));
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
    if (a->type == GGML_TYPE_F32 && ggml_is_contiguous(a)) {
        // Packed rows are one run of values: short rows (a feature map's) would pay each kernel's set-up
        // and tail per row.
        constexpr int64_t RUN = 4096;
        const auto * x = (const float *)a->data;
        auto * y = (float *)dst->data;
        for (int64_t i = r0 * n, end = r1 * n; i < end; i += RUN) {
            apply_row(dst, x + i, y + i, end - i < RUN ? end - i : RUN);
        }
        return;
    }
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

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

// The parameter slots hold 32-bit patterns, so the float's bits are copied out rather than
// converted as a number; i counts slots, not bytes.
float param_f32(const struct ggml_tensor * t, int i) {
    float v;
    std::memcpy(&v, &t->op_params[i], sizeof(v));
    return v;
}

// Each y[i] depends on x[i] alone and is written after it is read, so x and y may be the same row.
template <typename F> void map_row(const float * x, float * y, int64_t n, F f) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = f(x[i]);
    }
}

// Slots 0, 1 and 2 go to the kernel as offset, bias and slope, in that order.
void swoosh_row(const struct ggml_tensor * dst, const float * x, float * y, int64_t n) {
    kernels().swoosh_f32(x, y, n, param_f32(dst, 0), param_f32(dst, 1), param_f32(dst, 2));
}

// Applies the node's function to n packed floats; the callers do any gathering and f16 conversion
// first. dst supplies only the op and its parameters, never the data pointers, which is what lets
// forward_unary_mul aim an activation at another node's row.
void apply_row(const struct ggml_tensor * dst, const float * x, float * y, int64_t n) {
    switch (dst->op) {
    case GGML_OP_SCALE:
        scale_row(x, y, n, param_f32(dst, 0), param_f32(dst, 1));
        return;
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
        // GGML_OP_UNARY nodes arrive here: their function is a sub-op, read by the second switch.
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

// NaN fails the comparison and so becomes 0, as does -0.
void relu_row(const float * x, float * y, int64_t n) {
    map_row(x, y, n, [](float v) { return v > 0.0f ? v : 0.0f; });
}

// Unlike the table's in-place scale_f32, this reads one row, writes another and adds b: with s = 2
// and b = 1, 3 becomes 7.
void scale_row(const float * x, float * y, int64_t n, float s, float b) {
    map_row(x, y, n, [=](float v) { return v * s + b; });
}

// The result must be contiguous because forward_unary writes packed values; the source may have
// any strides, as its rows are gathered where needed.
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

// Threads take disjoint row ranges. A contiguous f32 source is processed as one long run, anything
// else row by row, through scratch buffers only where the elements are f16 or strided.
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
        // Runs ignore row boundaries, which is sound only because both tensors are contiguous.
        // With n = 80 and rows 0 to 100, the 8000 values go as one run of 4096 and one of 3904.
        for (int64_t i = r0 * n, end = r1 * n; i < end; i += RUN) {
            apply_row(dst, x + i, y + i, end - i < RUN ? end - i : RUN);
        }
        return;
    }
    // One pair per thread, keeping its capacity between calls, so later rows and nodes seldom
    // allocate.
    thread_local std::vector<float> in, out;
    in.resize((size_t)n);
    out.resize((size_t)n);
    for (int64_t r = r0; r < r1; ++r) {
        const char * src = row_of(a, r);
        char * d = row_of(dst, r);
        if (a->type == GGML_TYPE_F16) {
            // The conversion kernel reads adjacent halves; a strided row is widened element by
            // element, nb[0] being a step in bytes.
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
        // Only the rows lie apart here, so the kernel can read the source in place.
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

bool supports_glu(const struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const enum ggml_glu_op op = ggml_get_glu_op(dst);
    if (!a || a->type != GGML_TYPE_F32 || a->nb[0] != sizeof(float) || dst->type != GGML_TYPE_F32 ||
        !ggml_is_contiguous(dst) || (op != GGML_GLU_OP_SWIGLU && op != GGML_GLU_OP_SIGMOID)) {
        return false;
    }
    // A source row holds both halves side by side: 512 values in give 256 out. The equal outer
    // dims let one row number address both tensors.
    return a->ne[0] == 2 * dst->ne[0] && a->ne[1] == dst->ne[1] && a->ne[2] == dst->ne[2] && a->ne[3] == dst->ne[3];
}

// Each row in one pass: the function of its x half times its g half, neither copied first.
void forward_glu(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const enum ggml_glu_op op = ggml_get_glu_op(dst);
    // The kernel activates its first input and multiplies by its second. Zero activates the first
    // half of the row, nonzero the second half.
    const bool swapped = dst->op_params[1] != 0;
    const int64_t n = dst->ne[0];
    int64_t r0, r1;
    split_rows(ggml_nrows(dst), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        const auto * x = (const float *)row_of(a, r);
        const float * g = x + n;
        kernels().glu_f32(op, swapped ? g : x, swapped ? x : g, (float *)row_of(dst, r), n);
    }
}

// A gated activation, act(gate) * value: the mul reads the activation and a tensor of its shape, and writes
// neither the gate nor the value.
bool fusable_unary_mul(const struct ggml_tensor * act, const struct ggml_tensor * mul) {
    // supports_unary also admits f16 gelu, but the fused pass hands rows to apply_row as floats,
    // hence the separate f32 test.
    if (act->op != GGML_OP_UNARY || !supports_unary(act) || act->type != GGML_TYPE_F32 || mul->op != GGML_OP_MUL ||
        (mul->src[0] != act && mul->src[1] != act)) {
        return false;
    }
    const struct ggml_tensor * value = mul->src[0] == act ? mul->src[1] : mul->src[0];
    const struct ggml_tensor * gate = act->src[0];
    // Compares whole byte extents, half-open: a tensor ending at byte 64 is apart from one
    // starting there. Strided views that interleave without sharing an element still count as
    // overlapping, which merely forgoes the fusion.
    auto apart = [](const struct ggml_tensor * x, const struct ggml_tensor * y) {
        const char *xb = (const char *)x->data, *yb = (const char *)y->data;
        return xb + ggml_nbytes(x) <= yb || yb + ggml_nbytes(y) <= xb;
    };
    // Squaring the activation (both operands act) is refused, since the fused pass never fills
    // act's own data. The result must avoid the value, which is read after the activation has been
    // written over the result's row, and the gate, whose later rows may still be unread, by this
    // thread or another.
    return value != act && value->type == GGML_TYPE_F32 && ggml_are_same_shape(value, act) &&
           mul->type == GGML_TYPE_F32 && ggml_is_contiguous(mul) && ggml_are_same_shape(mul, act) &&
           gate->nb[0] == sizeof(float) && value->nb[0] == sizeof(float) && apart(mul, value) && apart(mul, gate);
}

// Each row's activation goes into the result's row, which the value then multiplies: the kernels of the two
// nodes on the same values, without the activation's own pass over memory or a wait between them.
void forward_unary_mul(const compute_params * params, struct ggml_tensor * dst) {
    // dst is the mul node; the activation node comes from the group, and its own buffer stays
    // unwritten.
    const struct ggml_tensor * act = params->group[0];
    const struct ggml_tensor * value = dst->src[0] == act ? dst->src[1] : dst->src[0];
    const int64_t n = act->ne[0];
    int64_t r0, r1;
    split_rows(ggml_nrows(act), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        auto * y = (float *)row_of(dst, r);
        // The order matters: y first receives the activation, then serves as both input and output
        // of the multiplication.
        apply_row(act, (const float *)row_of(act->src[0], r), y, n);
        kernels().mul_f32(y, (const float *)row_of(value, r), y, n);
    }
}

} // namespace ggml_cpu

// Element-wise add, sub, mul and div of f32 tensors; src1 is broadcast over src0 by repetition.
#include "../cpu-impl.h"
#include "../simd/kernels.h"

namespace ggml_cpu {

namespace {

using row_kernel = void (*)(const float * x, const float * y, float * z, int64_t n);

// rows: the vector kernel of op for packed rows, or NULL.
template <typename Op>
void binary_f32(const compute_params * params, struct ggml_tensor * dst, Op op, row_kernel rows = nullptr) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t nr = ggml_nrows(dst);
    int64_t r0, r1;
    // Threads share the work by whole rows: this one handles r0 up to but not including r1.
    split_rows(nr, params->ith, params->nth, &r0, &r1);
    // Looks only at the spacing within a row. Rows may still lie apart, as their addresses come
    // from the higher strides.
    const bool packed = b->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float) && a->nb[0] == sizeof(float);
    for (int64_t ir = r0; ir < r1; ++ir) {
        // Unfolds the flat row number into indices. With ne1 = 3 and ne2 = 2, row 10 gives i3 = 1,
        // i2 = 1, i1 = 1.
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        // The remainder repeats b along the outer dimensions; a size of 1 always yields index 0.
        const int64_t i13 = i3 % b->ne[3], i12 = i2 % b->ne[2], i11 = i1 % b->ne[1];
        auto * d = (char *)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
        const auto * x = (const char *)a->data + i1 * a->nb[1] + i2 * a->nb[2] + i3 * a->nb[3];
        const auto * y = (const char *)b->data + i11 * b->nb[1] + i12 * b->nb[2] + i13 * b->nb[3];
        if (packed) {
            auto * df = (float *)d;
            const auto * xf = (const float *)x;
            const auto * yf = (const float *)y;
            const int64_t nb0 = b->ne[0];
            // A single value is applied to the whole row here, as the loop below would make one
            // kernel call per element.
            if (nb0 == 1) {
                for (int64_t i0 = 0; i0 < ne0; ++i0) {
                    df[i0] = op(xf[i0], yf[0]);
                }
                continue;
            }
            // The row of b repeats along the row of a.
            for (int64_t base = 0; base < ne0; base += nb0) {
                // Each pass handles nb0 elements with no tail, so ne0 must be a multiple of nb0,
                // which supports_binary ensures through ggml_can_repeat. With ne0 = 6 and nb0 = 3,
                // base takes 0 and 3.
                if (rows) {
                    rows(xf + base, yf, df + base, nb0);
                    continue;
                }
                for (int64_t i0 = 0; i0 < nb0; ++i0) {
                    df[base + i0] = op(xf[base + i0], yf[i0]);
                }
            }
            continue;
        }
        for (int64_t i0 = 0, i10 = 0; i0 < ne0; ++i0) {
            *(float *)(d + i0 * dst->nb[0]) =
                op(*(const float *)(x + i0 * a->nb[0]), *(const float *)(y + i10 * b->nb[0]));
            i10 = i10 + 1 == b->ne[0] ? 0 : i10 + 1; // b's row repeats along a's
        }
    }
}

} // namespace

// Only b may be repeated: a must match dst exactly, because binary_f32 indexes a without wrapping.
bool supports_binary(const struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    return a && b && dst->type == GGML_TYPE_F32 && a->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32 &&
           ggml_are_same_shape(a, dst) && ggml_can_repeat(b, a);
}

// The lambda still computes single-value and strided rows, so it must agree with the row kernel.
void forward_add(const compute_params * params, struct ggml_tensor * dst) {
    binary_f32(params, dst, [](float x, float y) { return x + y; }, kernels().add_f32);
}

void forward_sub(const compute_params * params, struct ggml_tensor * dst) {
    binary_f32(params, dst, [](float x, float y) { return x - y; });
}

void forward_mul(const compute_params * params, struct ggml_tensor * dst) {
    binary_f32(params, dst, [](float x, float y) { return x * y; }, kernels().mul_f32);
}

// No row kernel is passed, so the lambda handles each element; a zero divisor gives infinity or
// NaN under IEEE rules.
void forward_div(const compute_params * params, struct ggml_tensor * dst) {
    binary_f32(params, dst, [](float x, float y) { return x / y; });
}

} // namespace ggml_cpu

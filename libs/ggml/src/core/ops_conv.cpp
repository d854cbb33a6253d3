// Builders of the convolutions: im2col plus a matrix product, and the direct depthwise form.
#include "ggml-impl.h"

using namespace ggml_internal;

namespace {

// Output length of a convolution over `in` values; 0 when the kernel does not fit.
int64_t conv_out_size(int64_t in, int64_t k, int s, int p, int d) {
    // Width the dilated kernel covers: 3 taps with dilation 2 span 5 values. The casts to 64 bits
    // keep the products from overflowing int.
    const int64_t span = (int64_t)d * (k - 1) + 1;
    const int64_t padded = in + 2 * (int64_t)p;
    // For 10 values, padding 1, span 5 and stride 2 this gives (12 - 5) / 2 + 1 = 4. The explicit
    // test is needed because division truncates toward zero: a padded length of 4 would give -1 /
    // 2 + 1 = 1 instead of 0.
    return padded < span ? 0 : (padded - span) / s + 1;
}

// Has to pass before conv_out_size is called, since the stride is a divisor there.
bool conv_params_ok(int s0, int s1, int p0, int p1, int d0, int d1) {
    return s0 > 0 && s1 > 0 && p0 >= 0 && p1 >= 0 && d0 > 0 && d1 > 0;
}

bool is_kernel_type(enum ggml_type t) {
    return t == GGML_TYPE_F32 || t == GGML_TYPE_F16;
}

// channels_last: the result laid out as [C, OW, OH, N].
struct ggml_tensor * conv_2d_dw(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int stride0,
                                int stride1, int pad0, int pad1, int dilation0, int dilation1, bool channels_last) {
    // The kernel is [KW, KH, 1, C], one filter for each channel of b, so its dim 3 must equal b's
    // dim 2.
    if (!a || !b || !is_kernel_type(a->type) || b->type != GGML_TYPE_F32 || a->ne[2] != 1 || a->ne[3] != b->ne[2] ||
        !conv_params_ok(stride0, stride1, pad0, pad1, dilation0, dilation1)) {
        return nullptr;
    }
    const int64_t ow = conv_out_size(b->ne[0], a->ne[0], stride0, pad0, dilation0);
    const int64_t oh = conv_out_size(b->ne[1], a->ne[1], stride1, pad1, dilation1);
    if (ow < 1 || oh < 1) {
        return nullptr;
    }
    struct ggml_tensor * result = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ow, oh, b->ne[2], b->ne[3]);
    if (!result) {
        return nullptr;
    }
    // Only the strides change: ne stays [OW, OH, C, N] and the total size is the same. For OW 5,
    // OH 4 and C 3 the strides become nb[2] = 4, nb[0] = 12, nb[1] = 60 and nb[3] = 240 bytes. The
    // order of the assignments matters, as nb[1] is built from nb[0] and nb[3] from nb[1].
    if (channels_last) {
        result->nb[2] = sizeof(float);
        result->nb[0] = (size_t)result->ne[2] * sizeof(float);
        result->nb[1] = (size_t)result->ne[0] * result->nb[0];
        result->nb[3] = (size_t)result->ne[1] * result->nb[1];
    }
    const int32_t params[6] = {stride0, stride1, pad0, pad1, dilation0, dilation1};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_CONV_2D_DW;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

} // namespace

extern "C" {

struct ggml_tensor * ggml_im2col(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0,
                                 int s1, int p0, int p1, int d0, int d1, bool is_2D, enum ggml_type dst_type) {
    // In the 1D case the second stride, padding and dilation are replaced by valid values for the
    // check, so ggml_conv_1d can pass zeros. Input channels are dim 2 of both tensors in 2D and
    // dim 1 in 1D.
    if (!a || !b || b->type != GGML_TYPE_F32 || !is_kernel_type(dst_type) ||
        !conv_params_ok(s0, is_2D ? s1 : 1, p0, is_2D ? p1 : 0, d0, is_2D ? d1 : 1) ||
        (is_2D ? a->ne[2] != b->ne[2] : a->ne[1] != b->ne[1])) {
        return nullptr;
    }
    const int64_t ow = conv_out_size(b->ne[0], a->ne[0], s0, p0, d0);
    const int64_t oh = is_2D ? conv_out_size(b->ne[1], a->ne[1], s1, p1, d1) : 1;
    if (ow < 1 || oh < 1) {
        return nullptr;
    }
    // Each column holds one flattened kernel window. A 3x3 kernel over 16 channels gives 144
    // values per output position. In 1D the batch moves to dim 2 and dim 3 is 1.
    const int64_t ne[4] = {is_2D ? a->ne[2] * a->ne[1] * a->ne[0] : a->ne[1] * a->ne[0], ow,
                           is_2D ? oh : b->ne[2], is_2D ? b->ne[3] : 1};
    struct ggml_tensor * result = ggml_new_tensor(ctx, dst_type, 4, ne);
    if (!result) {
        return nullptr;
    }
    // The second-axis values are stored as passed, even in 1D, so the last entry must be consulted
    // before they are used.
    const int32_t params[7] = {s0, s1, p0, p1, d0, d1, is_2D ? 1 : 0};
    set_op_params(result, params, sizeof(params));
    result->op = GGML_OP_IM2COL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

struct ggml_tensor * ggml_conv_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0,
                                  int p0, int d0) {
    // The kernel must be contiguous because it is reshaped below. A fourth dim on b is refused, as
    // the 1D im2col result has no place for it.
    if (!a || !is_kernel_type(a->type) || !ggml_is_contiguous(a) || b == nullptr || b->ne[3] != 1) {
        return nullptr;
    }
    struct ggml_tensor * cols = ggml_im2col(ctx, a, b, s0, 0, p0, 0, d0, 0, false, a->type); // [IC*K, OL, N]
    if (!cols) {
        return nullptr;
    }
    const int64_t ol = cols->ne[1], n = cols->ne[2];
    // The columns go first and the kernel second, so output positions end up in dim 0 and channels
    // in dim 1. A reshape that returns null is caught by ggml_mul_mat, which refuses null
    // operands.
    struct ggml_tensor * result = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], ol * n),
                                               ggml_reshape_2d(ctx, a, a->ne[0] * a->ne[1], a->ne[2])); // [OL*N, OC]
    if (!result) {
        return nullptr;
    }
    // With a single batch the values are already in order, so a reshape is enough and no copy is
    // made.
    if (n == 1) {
        return ggml_reshape_3d(ctx, result, ol, a->ne[2], 1);
    }
    // With OL 100, N 2 and OC 8, the product [200, 8] becomes [100, 2, 8], and the permute turns
    // it into [100, 8, 2]. ggml_cont then packs it, since permuting only changes strides.
    result = ggml_reshape_3d(ctx, result, ol, n, a->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, result, 0, 2, 1, 3));
}

struct ggml_tensor * ggml_conv_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0,
                                  int s1, int p0, int p1, int d0, int d1) {
    // b is not tested here because ggml_im2col refuses a null one.
    if (!a || !is_kernel_type(a->type) || !ggml_is_contiguous(a)) {
        return nullptr;
    }
    // Using the kernel's own type for the columns gives both operands of the matrix product the
    // same type.
    struct ggml_tensor * cols = ggml_im2col(ctx, a, b, s0, s1, p0, p1, d0, d1, true, a->type); // [IC*KH*KW, OW, OH, N]
    if (!cols) {
        return nullptr;
    }
    const int64_t ow = cols->ne[1], oh = cols->ne[2], n = cols->ne[3];
    struct ggml_tensor * result =
        ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], ow * oh * n),
                     ggml_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2], a->ne[3])); // [OW*OH*N, OC]
    if (!result) {
        return nullptr;
    }
    if (n == 1) {
        return ggml_reshape_4d(ctx, result, ow, oh, a->ne[3], 1);
    }
    result = ggml_reshape_4d(ctx, result, ow, oh, n, a->ne[3]);
    // Swaps the last two dims, turning [OW, OH, N, OC] into [OW, OH, OC, N], and packs the result.
    return ggml_cont(ctx, ggml_permute(ctx, result, 0, 1, 3, 2));
}

struct ggml_tensor * ggml_conv_2d_dw_direct(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                            int stride0, int stride1, int pad0, int pad1, int dilation0,
                                            int dilation1) {
    return conv_2d_dw(ctx, a, b, stride0, stride1, pad0, pad1, dilation0, dilation1, false);
}

struct ggml_tensor * ggml_conv_2d_dw_direct_channels(struct ggml_context * ctx, struct ggml_tensor * a,
                                                     struct ggml_tensor * b, int stride0, int stride1, int pad0,
                                                     int pad1, int dilation0, int dilation1) {
    // The channels-last result is offered only when b's channels are adjacent in memory as well;
    // other layouts are refused, not converted.
    if (!b || !conv_dw_channels_adjacent(b)) {
        return nullptr;
    }
    return conv_2d_dw(ctx, a, b, stride0, stride1, pad0, pad1, dilation0, dilation1, true);
}

} // extern "C"

// Row-wise op cases: bytes are what the op must read and write once.
#include "cases.h"

#include <cmath>
#include <utility>

namespace bench {

const char * const ROW_OPS[] = {"norm_mul_add", "rms_norm",  "soft_max",  "gelu",            "gelu_erf",     "silu",
                                "add_bcast",    "mul_bcast", "get_rows", "cont_transposed", "cont_transposed_f16",
                                "cpy_transposed_f16_f32", "cpy_transposed_f32_f16", "cont_permuted",
                                "glu_sigmoid", "glu_sigmoid_views", "swiglu", "swiglu_copied"};
const int N_ROW_OPS = (int)(sizeof(ROW_OPS) / sizeof(ROW_OPS[0]));

namespace {

constexpr int64_t VOCAB = 51865;

ggml_tensor * filled(Built & b, enum ggml_type type, int64_t ne0, int64_t ne1, uint32_t seed) {
    ggml_tensor * t = ggml_new_tensor_2d(b.ctx.get(), type, ne0, ne1);
    fill(t, seed);
    return t;
}

// The halves of each row of x as strided views: {first, second}.
std::pair<ggml_tensor *, ggml_tensor *> halves(ggml_context * ctx, ggml_tensor * x) {
    const int64_t n = x->ne[0] / 2;
    return {ggml_view_2d(ctx, x, n, x->ne[1], x->nb[1], 0),
            ggml_view_2d(ctx, x, n, x->ne[1], x->nb[1], (size_t)n * sizeof(float))};
}

} // namespace

Built row_op(const std::string & op, int64_t rows, int64_t d) {
    const double f32_bytes = 4.0 * (double)(rows * d);
    Built b = context(op == "get_rows" ? (size_t)(VOCAB * d * 2) : (size_t)(rows * d * 4 * 4));
    ggml_context * ctx = b.ctx.get();
    ggml_tensor * x = op == "get_rows" ? nullptr : filled(b, GGML_TYPE_F32, d, rows, 1);
    ggml_tensor * out = nullptr;
    b.bytes = 2 * f32_bytes; // one read, one write
    if (op == "norm_mul_add") {
        out = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), filled(b, GGML_TYPE_F32, d, 1, 2)),
                       filled(b, GGML_TYPE_F32, d, 1, 3));
    } else if (op == "rms_norm") {
        out = ggml_rms_norm(ctx, x, 1e-5f);
    } else if (op == "soft_max") {
        out = ggml_soft_max_ext(ctx, x, filled(b, GGML_TYPE_F32, d, rows, 2), 0.125f, 0.0f);
        b.bytes = 3 * f32_bytes;
    } else if (op == "gelu") {
        out = ggml_gelu(ctx, x);
    } else if (op == "gelu_erf") {
        out = ggml_gelu_erf(ctx, x);
    } else if (op == "silu") {
        out = ggml_silu(ctx, x);
    } else if (op == "add_bcast") {
        out = ggml_add(ctx, x, filled(b, GGML_TYPE_F32, d, 1, 2));
    } else if (op == "mul_bcast") {
        out = ggml_mul(ctx, x, filled(b, GGML_TYPE_F32, d, 1, 2));
    } else if (op == "get_rows") {
        ggml_tensor * table = filled(b, GGML_TYPE_F16, d, VOCAB, 1);
        ggml_tensor * ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, rows);
        for (int64_t i = 0; i < rows; ++i) {
            ((int32_t *)ids->data)[i] = (int32_t)((i * 7919) % VOCAB);
        }
        out = ggml_get_rows(ctx, table, ids);
        b.bytes = 6.0 * (double)(rows * d); // f16 in, f32 out
    } else if (op == "cont_transposed") {
        out = ggml_cont(ctx, ggml_transpose(ctx, x));
    } else if (op == "cont_transposed_f16") {
        out = ggml_cont(ctx, ggml_transpose(ctx, filled(b, GGML_TYPE_F16, d, rows, 2)));
        b.bytes = f32_bytes; // two bytes in, two out
    } else if (op == "cpy_transposed_f16_f32") {
        out = ggml_cpy(ctx, ggml_transpose(ctx, filled(b, GGML_TYPE_F16, d, rows, 2)),
                       ggml_new_tensor_2d(ctx, GGML_TYPE_F32, rows, d));
        b.bytes = 1.5 * f32_bytes; // two bytes in, four out
    } else if (op == "cpy_transposed_f32_f16") {
        out = ggml_cpy(ctx, ggml_transpose(ctx, x), ggml_new_tensor_2d(ctx, GGML_TYPE_F16, rows, d));
        b.bytes = 1.5 * f32_bytes; // four bytes in, two out
    } else if (op == "glu_sigmoid") {
        // A conformer convolution's gate: first half times the sigmoid of the second, as one node; beside it
        // the same from views through an activation and a mul, and a SwiGLU with each half copied first.
        out = ggml_glu(ctx, x, GGML_GLU_OP_SIGMOID, true);
        b.bytes = 1.5 * f32_bytes;
    } else if (op == "glu_sigmoid_views") {
        const auto [first, second] = halves(ctx, x);
        out = ggml_mul(ctx, first, ggml_sigmoid(ctx, second));
        b.bytes = 1.5 * f32_bytes;
    } else if (op == "swiglu") {
        out = ggml_glu(ctx, x, GGML_GLU_OP_SWIGLU, true);
        b.bytes = 1.5 * f32_bytes;
    } else if (op == "swiglu_copied") {
        const auto [first, second] = halves(ctx, x);
        out = ggml_mul(ctx, ggml_cont(ctx, first), ggml_silu(ctx, ggml_cont(ctx, second)));
        b.bytes = 1.5 * f32_bytes;
    } else if (op == "cont_permuted") {
        // [64, heads, rows] -> [64, rows, heads]: the attention heads' split.
        out = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, 64, d / 64, rows), 0, 2, 1, 3));
    }
    finish(b, out);
    return b;
}

} // namespace bench

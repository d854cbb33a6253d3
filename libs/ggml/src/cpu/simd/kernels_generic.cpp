// The portable table: vector code at the baseline width of the build target.
#include "../../types/quants.h"
#include "kernels.h"

#include <cmath>

namespace ggml_cpu {

namespace generic {

// The width macro lives only around the include, which sits inside the namespace so that
// everything vec.inc declares belongs to generic.
#define VEC_BYTES 16
#include "vec.inc"
#undef VEC_BYTES

// Converts element by element through the scalar routine. It reads exactly L consecutive values,
// so a shorter tail must not be passed here.
inline vf vload_f16(const ggml_fp16_t * p) {
    vf v = {};
    for (int i = 0; i < L; ++i) {
        v[i] = ggml_fp16_to_fp32(p[i]);
    }
    return v;
}

// Each int8 value, -128 to 127, is exact as a float, so the widening adds no rounding. L values
// must be readable.
inline vf vload_i8(const int8_t * q) {
    vf v = {};
    for (int i = 0; i < L; ++i) {
        v[i] = (float)q[i];
    }
    return v;
}

inline float scale_of(const block_q8_0 & b) {
    return ggml_fp16_to_fp32(b.d);
}

void fp16_to_fp32(const ggml_fp16_t * x, float * y, int64_t n) {
    ggml_fp16_to_fp32_row(x, y, n);
}

// Widens x through a fixed stack buffer, so no length needs heap memory. The result is a sum of
// per-chunk dots, and its rounding can therefore differ from one pass over the row. With n = 0 it
// returns 0.
float dot_f16_f32(const ggml_fp16_t * x, const float * y, int64_t n) {
    float buf[256];
    float sum = 0.0f;
    for (int64_t i = 0; i < n; i += 256) {
        // The last chunk is cut to what remains, or the conversion would read past x: n = 600 runs
        // as 256, 256 and 88.
        const int64_t m = n - i < 256 ? n - i : 256;
        ggml_fp16_to_fp32_row(x + i, buf, m);
        sum += vec_dot_f32(buf, y + i, m);
    }
    return sum;
}

void rows_f16_f32(int64_t n, const void * x, size_t stride, int64_t rows, const void * y, float * out) {
    for (int64_t j = 0; j < rows; ++j) {
        // The stride counts bytes, hence the char cast before the offset: with a stride of 1024,
        // row 3 starts 3072 bytes in, at element 1536. Results are written densely, one float per
        // row.
        out[j] = dot_f16_f32((const ggml_fp16_t *)((const char *)x + j * (int64_t)stride), (const float *)y, n);
    }
}

// Both y_stride and out_stride are in bytes, and out_stride must span at least rows floats or
// columns overwrite each other. The rows of x are converted again for each column.
void rows_f16_f32_cols(int64_t n, const void * x, size_t stride, int64_t rows, const void * y, size_t y_stride, int cols,
                       float * out, size_t out_stride) {
    for (int c = 0; c < cols; ++c) {
        rows_f16_f32(n, x, stride, rows, (const char *)y + c * y_stride, (float *)((char *)out + c * out_stride));
    }
}

} // namespace generic

const KernelTable & kernels_generic() {
    // Built once, on the first call, and valid until program exit, so callers may keep the
    // reference. Entries are matched to the fields by position: a new field needs its entry at the
    // same place, and swapping two of the same type still compiles. The null entry means this
    // table has no function for that slot.
    static const KernelTable table = {
        "generic",
        generic::W,
        generic::vec_gemm_tile<float>,
        nullptr,
        generic::vec_interleave_rows,
        generic::vec_dot_f32,
        generic::vec_rows_f32,
        generic::rows_f16_f32,
        generic::rows_f16_f32_cols,
        generic::fp16_to_fp32,
        ggml_fp32_to_fp16_row,
        rows_q4_0_q8_0_ref,
        rows_q8_0_q8_0_ref,
        dot_q3_K_q8_K_ref,
        dot_q4_K_q8_K_ref,
        dot_q5_K_q8_K_ref,
        dot_q6_K_q8_K_ref,
        quantize_q8_0_ref,
        quantize_q8_K_ref,
        generic::vec_attn_scores,
        generic::vec_attn_values,
        generic::vec_max_f32,
        generic::vec_exp_sub_sum,
        generic::vec_exp2_sub_sum,
        generic::vec_scale_f32,
        generic::vec_sigmoid_f32,
        generic::vec_silu_f32,
        generic::vec_gelu_f32,
        generic::vec_gelu_erf_f32,
        generic::vec_tanh_f32,
        generic::vec_log_f32,
        generic::vec_swoosh_f32,
        generic::vec_glu_f32,
        generic::vec_sum_f32,
        generic::vec_sum_sq_dev_f32,
        generic::vec_norm_apply_f32,
        generic::vec_add_f32,
        generic::vec_mul_f32,
        generic::vec_transpose<uint32_t>,
        generic::vec_transpose<uint16_t>,
        generic::vec_transpose_convert<ggml_fp16_t, float, ggml_fp16_to_fp32>,
        generic::vec_transpose_convert<float, ggml_fp16_t, ggml_fp32_to_fp16>,
        generic::vec_key_scores_f32,
        generic::vec_key_scores_f16,
        generic::vec_value_sum_f32,
        generic::vec_value_sum_f16,
        generic::vec_key_scores_q8_0,
        generic::vec_value_sum_q8_0,
        generic::vec_lanes_scores,
        generic::vec_lanes_values,
        generic::vec_lanes_softmax,
    };
    return table;
}

} // namespace ggml_cpu

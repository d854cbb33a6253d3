// How mul_mat computes a product, shared with its tests: the weights streamed once through the cache for
// all activation rows (row dots; quantised weights against activations quantised to 8 bits per row), or
// packed into panels (f32, or f16 widened in the tile) for the cache-blocked GEMM, which pays off only over
// many rows.
#pragma once

#include "ggml.h"

#include <cstdint>

namespace ggml_cpu {

// The most activation rows for which streaming costs less than packing, from vestral-bench-ggml's
// mul_mat_* cases on one and on eight threads: f32 near 8 rows (on one thread: 5 at 1536 x 384, 8 at
// 1280 x 5120, past 8 at the vocabulary), q8_0 near 16, f16 16 (its kernel takes them in one call: at 12 and
// 16 rows of small_n_f16_* within a tenth of the GEMM's time on one thread, under half of it on all). Quantised row dots are integer work on a
// fraction of the bytes while the GEMM must dequantise their weights first, so they stream further, the
// K-quants furthest: q4_K to near 64 rows, q6_K (the slowest to dequantise) still ahead at 128, the most
// measured. q3_K and q5_K, unmeasured, go with q4_K.
inline constexpr int64_t mul_mat_stream_max_rows(enum ggml_type weights) {
    switch (weights) {
    case GGML_TYPE_F32:
        return 8;
    case GGML_TYPE_Q3_K:
    case GGML_TYPE_Q4_K:
    case GGML_TYPE_Q5_K:
        return 64;
    case GGML_TYPE_Q6_K:
        return 128;
    default:
        return 16;
    }
}

// Streamed, a row's result is the same bits whatever other rows share the product.
inline constexpr bool mul_mat_streams(enum ggml_type weights, int64_t rows) {
    return rows <= mul_mat_stream_max_rows(weights);
}

} // namespace ggml_cpu

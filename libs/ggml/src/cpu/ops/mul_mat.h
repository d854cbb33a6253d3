// How mul_mat computes a product, shared with its tests: the weights streamed once through the cache for
// all activation rows (row dots; quantised weights against activations quantised to 8 bits per row), or
// converted to f32 panels for the cache-blocked GEMM, which pays off only over many rows.
#pragma once

#include "ggml.h"

#include <cstdint>

namespace ggml_cpu {

// The most activation rows for which streaming costs less than packing (vestral-bench-ggml's mul_mat_*
// cases: the crossover is near 8 rows for f16 and near 16 for q8_0, at decoder and vocabulary shapes
// alike). Quantised row dots are integer work on a quarter of the bytes and the GEMM must dequantise
// their weights first, so they stream further.
inline constexpr int64_t mul_mat_stream_max_rows(enum ggml_type weights) {
    return weights == GGML_TYPE_F32 || weights == GGML_TYPE_F16 ? 8 : 16;
}

// Streamed, a row's result is the same bits whatever other rows share the product.
inline constexpr bool mul_mat_streams(enum ggml_type weights, int64_t rows) {
    return rows <= mul_mat_stream_max_rows(weights);
}

} // namespace ggml_cpu

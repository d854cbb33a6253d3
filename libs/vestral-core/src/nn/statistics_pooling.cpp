/*
 * Flattens the other axes into rows, averages over frames, averages the squared distances from
 * that mean, then joins both results into one vector.
 */
#include "nn/statistics_pooling.h"

#include <algorithm>

namespace vestral::nn {

ggml_tensor* mean_std_pooling(GraphBuilder& b, ggml_tensor* x) {
    const auto frames = static_cast<std::uint64_t>(x->ne[0]), rows = static_cast<std::uint64_t>(ggml_nelements(x)) / frames;
    ggml_tensor* flat = b.reshape_2d(x, frames, rows, "stats_pool_rows");
    ggml_tensor* mean = b.mean(flat, "stats_pool_mean");
    ggml_tensor* square = b.sqr(b.sub(flat, mean, "stats_pool_centre"), "stats_pool_square");
    ggml_tensor* spread = b.mean(square, "stats_pool_spread");
    // Turns division by T into division by T - 1: 4 frames scale by 4/3. The max keeps one frame
    // at 1/1.
    const float unbiased = static_cast<float>(frames) / static_cast<float>(std::max<std::uint64_t>(frames - 1, 1));
    ggml_tensor* deviation = b.sqrt(b.scale(spread, unbiased, "stats_pool_variance"), "stats_pool_std");
    ggml_tensor* means = b.reshape_1d(mean, rows, "stats_pool_flat");
    ggml_tensor* deviations = b.reshape_1d(deviation, rows, "stats_pool_flat");
    return b.concat(means, deviations, 0, "stats_pool_concat");
}

}  // namespace vestral::nn

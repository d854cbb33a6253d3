#include "nn/statistics_pooling.h"

#include <algorithm>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/unary.h"

namespace vestral::nn {

using namespace ggml_runtime;

Labelled<TensorHandle> mean_std_pooling(RunnerGraph& g, ggml_tensor* x) {
    const auto frames = static_cast<std::uint64_t>(x->ne[0]), rows = static_cast<std::uint64_t>(ggml_nelements(x)) / frames;
    VESTRAL_NN_STEP(flat, at("stats_pool_rows", checked_reshape_2d(g, x, frames, rows)));
    VESTRAL_NN_STEP(mean, at("stats_pool_mean", checked_mean(g, flat->tensor)));
    VESTRAL_NN_STEP(centred, at("stats_pool_centre", checked_sub(g, flat->tensor, mean->tensor)));
    VESTRAL_NN_STEP(square, at("stats_pool_square", checked_sqr(g, centred->tensor)));
    VESTRAL_NN_STEP(spread, at("stats_pool_spread", checked_mean(g, square->tensor)));
    const float unbiased = static_cast<float>(frames) / static_cast<float>(std::max<std::uint64_t>(frames - 1, 1));
    VESTRAL_NN_STEP(variance, at("stats_pool_variance", checked_scale(g, spread->tensor, unbiased)));
    VESTRAL_NN_STEP(deviation, at("stats_pool_std", checked_sqrt(g, variance->tensor)));
    VESTRAL_NN_STEP(means, at("stats_pool_flat", checked_reshape_1d(g, mean->tensor, rows)));
    VESTRAL_NN_STEP(deviations, at("stats_pool_flat", checked_reshape_1d(g, deviation->tensor, rows)));
    return at("stats_pool_concat", checked_concat(g, means->tensor, deviations->tensor, 0));
}

}  // namespace vestral::nn

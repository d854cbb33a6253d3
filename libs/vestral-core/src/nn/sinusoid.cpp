/*
 * Makes sinusoidal position encodings in two ways. Frequency tables computed on the host can feed
 * graph nodes that take the sine and cosine of position times frequency. A separate host-only
 * routine joins prompt and feature rows, scales them and adds the encoding in place, with
 * frequencies of its own.
 */
#include "nn/sinusoid.h"

#include <fmt/format.h>

#include <cmath>

namespace vestral::nn {

using namespace ggml_runtime;

std::vector<float> sinusoid_inverse_frequencies(uint64_t dim) {
    std::vector<float> f(dim / 2);
    for (uint64_t i = 0; i < f.size(); ++i) {
        // The exponent is −2i/dim, so the last frequency stays above 1/10000: dim 4 gives 1 and
        // 0.01. An odd dim is rounded down to whole pairs.
        const float exponent = (static_cast<float>(i) * -2.0f) / static_cast<float>(dim);
        f[i] = std::pow(10000.0f, exponent);
    }
    return f;
}

std::vector<float> sinusoid_log_inverse_frequencies(uint64_t dim) {
    std::vector<float> f(dim / 2);
    // Dividing by count − 1 makes the last frequency reach 1/10000: dim 8 gives about 1, 0.046,
    // 0.0022 and 0.0001. With a single frequency the divisor is set to 1 to avoid dividing by
    // zero, and the result is 1.
    const uint64_t denominator = f.size() > 1 ? f.size() - 1 : 1;
    const float step = -9.2103405f / static_cast<float>(denominator);
    for (uint64_t i = 0; i < f.size(); ++i) f[i] = std::exp(static_cast<float>(i) * step);
    return f;
}

ggml_tensor* sinusoid_positions(GraphBuilder& b, ggml_tensor* inv_freq, ggml_tensor* positions, uint64_t n_freq,
                                uint64_t n_positions, SinusoidLayout layout, const SinusoidLabels& l) {
    // The product contracts the first axis, which both inputs must share with length 1, and leaves
    // one row of n_freq angles per position.
    ggml_tensor* angles = b.mul_mat(inv_freq, positions, l.angles);
    ggml_tensor* s = b.sin(angles, l.sin);
    ggml_tensor* c = b.cos(angles, l.cos);
    if (layout == SinusoidLayout::Concatenated) return b.concat(s, c, 0, l.join);
    // A leading axis of 1 lets the join put each sine beside its cosine; flattening [2, n_freq,
    // n_positions] then yields rows of sin 0, cos 0, sin 1, cos 1 and so on.
    ggml_tensor* s3 = b.reshape_3d(s, 1, n_freq, n_positions, l.join);
    ggml_tensor* c3 = b.reshape_3d(c, 1, n_freq, n_positions, l.join);
    ggml_tensor* pairs = b.concat(s3, c3, 0, l.join);
    uint64_t rows;
    if (__builtin_mul_overflow(n_freq, uint64_t{2}, &rows)) rows = 0;  // refused by the reshape
    return b.reshape_2d(pairs, rows, n_positions, l.join);
}

CheckedTensor build_sinusoid_position_tensor(RunnerGraph& graph, ggml_tensor* inv_freq, ggml_tensor* positions,
                                             uint64_t n_freq, uint64_t n_positions, SinusoidLayout layout) {
    GraphBuilder b(graph);
    ggml_tensor* table = sinusoid_positions(b, inv_freq, positions, n_freq, n_positions, layout, "");
    // The builder is asked before the handle is made, as the table is of no use after a failed
    // step; only the inner error is passed on, without its label.
    if (auto ok = b.status(); !ok) return std::unexpected(std::move(ok.error().error));
    return TensorHandle{table, graph.context};
}

std::expected<PositionEncodedRows, std::string> sanm_position_encoding(std::span<const std::vector<float>> prompt_rows, std::span<const float> lfr,
                                                                     std::uint64_t feature_dim, std::uint64_t d_model) {
    // Zero is tested first because the modulo would divide by it. An empty lfr passes and leaves
    // just the prompt rows.
    if (feature_dim == 0 || lfr.size() % feature_dim != 0) {
        return std::unexpected(fmt::format("lfr feature length {} is not a multiple of feature dim {}", lfr.size(), feature_dim));
    }
    PositionEncodedRows out;
    out.width = feature_dim;
    out.rows = prompt_rows.size() + lfr.size() / feature_dim;
    out.values.reserve(out.rows * feature_dim);
    for (const std::vector<float>& row : prompt_rows) {
        if (row.size() != feature_dim) {
            return std::unexpected(fmt::format("prompt row has {} values, expected feature dim {}", row.size(), feature_dim));
        }
        out.values.insert(out.values.end(), row.begin(), row.end());
    }
    out.values.insert(out.values.end(), lfr.begin(), lfr.end());
    // Applied to prompt and feature rows alike, before the encoding is added, so the encoding
    // itself is not scaled; d_model 512 gives about 22.6.
    const float scale = std::sqrt(static_cast<float>(d_model));
    for (float& v : out.values) v *= scale;
    // A width of 2 or 3 would make half − 1 zero in the divisor below.
    if (feature_dim < 4) return std::unexpected(fmt::format("feature dim {} too small for sinusoidal PE", feature_dim));
    const std::uint64_t half = feature_dim / 2;
    const double increment = std::log(10000.0) / static_cast<double>(half - 1);
    for (std::uint64_t r = 0; r < out.rows; ++r) {
        float* row = out.values.data() + r * feature_dim;
        for (std::uint64_t i = 0; i < half; ++i) {
            // Positions count from 1 and run on from the prompt rows into the features. For width
            // 4, the first row gains sin 1, sin 0.0001, cos 1 and cos 0.0001; an odd width leaves
            // its last column without encoding.
            const double angle = std::exp(-increment * static_cast<double>(i)) * static_cast<double>(r + 1);
            row[i] += static_cast<float>(std::sin(angle));
            row[half + i] += static_cast<float>(std::cos(angle));
        }
    }
    return out;
}

}  // namespace vestral::nn

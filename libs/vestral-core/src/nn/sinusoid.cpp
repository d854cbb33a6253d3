#include "nn/sinusoid.h"

#include <fmt/format.h>

#include <cmath>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/unary.h"

namespace vestral::nn {

using namespace ggml_runtime;

std::vector<float> sinusoid_inverse_frequencies(uint64_t dim) {
    std::vector<float> f(dim / 2);
    for (uint64_t i = 0; i < f.size(); ++i) {
        const float exponent = (static_cast<float>(i) * -2.0f) / static_cast<float>(dim);
        f[i] = std::pow(10000.0f, exponent);
    }
    return f;
}

std::vector<float> sinusoid_log_inverse_frequencies(uint64_t dim) {
    std::vector<float> f(dim / 2);
    const uint64_t denominator = f.size() > 1 ? f.size() - 1 : 1;
    const float step = -9.2103405f / static_cast<float>(denominator);
    for (uint64_t i = 0; i < f.size(); ++i) f[i] = std::exp(static_cast<float>(i) * step);
    return f;
}

CheckedTensor build_sinusoid_position_tensor(RunnerGraph& graph, ggml_tensor* inv_freq, ggml_tensor* positions,
                                             uint64_t n_freq, uint64_t n_positions, SinusoidLayout layout) {
    auto angles = checked_mul_mat(graph, inv_freq, positions, false);
    if (!angles) return angles;
    auto s = checked_sin(graph, angles->tensor);
    if (!s) return s;
    auto c = checked_cos(graph, angles->tensor);
    if (!c) return c;
    if (layout == SinusoidLayout::Concatenated) return checked_concat(graph, s->tensor, c->tensor, 0);
    auto s3 = checked_reshape_3d(graph, s->tensor, 1, n_freq, n_positions);
    if (!s3) return s3;
    auto c3 = checked_reshape_3d(graph, c->tensor, 1, n_freq, n_positions);
    if (!c3) return c3;
    auto pairs = checked_concat(graph, s3->tensor, c3->tensor, 0);
    if (!pairs) return pairs;
    uint64_t rows;
    if (__builtin_mul_overflow(n_freq, uint64_t{2}, &rows)) rows = 0;  // refused by the reshape
    return checked_reshape_2d(graph, pairs->tensor, rows, n_positions);
}

std::expected<std::vector<float>, std::string> sanm_position_encoded_rows(std::span<const float> rows, uint64_t width, uint64_t d_model) {
    if (width < 4 || width % 2 != 0 || rows.size() % width != 0) {
        return std::unexpected(fmt::format("feature length {} is not a multiple of an even feature dim {} of at least 4", rows.size(), width));
    }
    std::vector<float> out(rows.begin(), rows.end());
    const float scale = std::sqrt(static_cast<float>(d_model));
    const std::vector<float> inv = sinusoid_log_inverse_frequencies(width);
    const uint64_t half = width / 2, count = rows.size() / width;
    for (uint64_t r = 0; r < count; ++r) {
        float* row = out.data() + r * width;
        for (uint64_t i = 0; i < width; ++i) row[i] *= scale;
        for (uint64_t i = 0; i < half; ++i) {
            const double angle = static_cast<double>(inv[i]) * static_cast<double>(r + 1);
            row[i] += static_cast<float>(std::sin(angle));
            row[half + i] += static_cast<float>(std::cos(angle));
        }
    }
    return out;
}

}  // namespace vestral::nn

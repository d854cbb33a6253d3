/*
 * Normalises feature columns in place, where column c of frame t sits at t * n_features + c. One
 * routine measures each column and rescales it, the other applies stored vectors after checking
 * their lengths and the matrix shape.
 */
#include "audio_frontend/feature_normalization.h"

#include <algorithm>
#include <cmath>

namespace vestral::audio_frontend {

void normalize_per_feature(std::span<float> values, std::size_t n_frames, std::size_t n_features, float eps, double ddof) {
    if (n_frames == 0 || n_features == 0) return;
    for (std::size_t c = 0; c < n_features; ++c) {
        double sum = 0.0;
        for (std::size_t t = 0; t < n_frames; ++t) sum += values[t * n_features + c];
        double mean = sum / static_cast<double>(n_frames);
        double ss = 0.0;
        for (std::size_t t = 0; t < n_frames; ++t) {
            double d = values[t * n_features + c] - mean;
            ss += d * d;
        }
        // The floor of 1 covers few frames: one frame with ddof 1 would otherwise divide by 0. Its
        // deviation is then just eps, so eps must be above zero there and for constant columns.
        // Values 1 and 3 with ddof 1 have mean 2 and deviation about 1.414, giving about -0.707
        // and 0.707 for a tiny eps.
        float std_dev = static_cast<float>(std::sqrt(ss / std::max(static_cast<double>(n_frames) - ddof, 1.0))) + eps;
        auto mean_f = static_cast<float>(mean);
        for (std::size_t t = 0; t < n_frames; ++t) {
            auto& v = values[t * n_features + c];
            v = (v - mean_f) / std_dev;
        }
    }
}

std::expected<void, FbankFrontendError> apply_stored_cmvn(std::span<float> values, std::uint64_t dim, std::span<const float> neg_mean,
                                                          std::span<const float> inv_stddev, std::string_view neg_mean_name,
                                                          std::string_view inv_stddev_name) {
    using Kind = FbankFrontendError::Kind;
    if (neg_mean.size() != dim) {
        return std::unexpected(FbankFrontendError{.kind = Kind::CmvnLength, .name = neg_mean_name, .got = neg_mean.size(), .expected = dim});
    }
    if (inv_stddev.size() != dim) {
        return std::unexpected(
            FbankFrontendError{.kind = Kind::CmvnLength, .name = inv_stddev_name, .got = inv_stddev.size(), .expected = dim});
    }
    // A zero dim with two empty vectors passes both length checks and is refused here, before the
    // modulo below could divide by zero.
    if (auto shape = check_feature_shape(values.size(), dim)) return std::unexpected(*shape);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto c = i % dim;
        // The mean is stored negated, hence the addition: 5 with neg_mean -3 and inv_stddev 0.5
        // becomes 1.
        values[i] = (values[i] + neg_mean[c]) * inv_stddev[c];
    }
    return {};
}

}  // namespace vestral::audio_frontend

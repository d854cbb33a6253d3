/*
 * Formats front-end errors as text and applies the pack's CMVN vectors to fbank features in place.
 * All length and shape checks come before the first write, so a refused call leaves the features
 * as they were.
 */
#include "models/firered_aed/frontend.h"

#include <fmt/format.h>


namespace vestral::models::firered_aed {

using Kind = FireRedFrontendError::Kind;

std::string fmt_firered_frontend_error(const FireRedFrontendError& e) {
    switch (e.kind) {
        case Kind::NonFiniteSample: return "firered frontend requires finite 16 kHz mono f32 audio";
        case Kind::TooShort: return fmt::format("firered frontend produced no fbank frames from {} samples", e.samples);
        case Kind::CmvnLength:
            return fmt::format("firered CMVN vector '{}' has {} values, expected {} (feature dim)", e.name, e.got, e.expected);
        case Kind::FeatureShape:
            return fmt::format("firered fbank produced {}x{} features, expected feature dim {}", e.rows, e.cols, e.dim);
    }
    // Reached only if kind holds a value outside the enumerators above.
    return {};
}

std::expected<void, FireRedFrontendError> apply_firered_cmvn(std::span<float> values, std::uint64_t dim,
                                                             std::span<const float> neg_mean,
                                                             std::span<const float> inv_stddev) {
    if (neg_mean.size() != dim) {
        return std::unexpected(FireRedFrontendError{
            .kind = Kind::CmvnLength, .name = "frontend.cmvn.neg_mean", .got = neg_mean.size(), .expected = dim});
    }
    if (inv_stddev.size() != dim) {
        return std::unexpected(FireRedFrontendError{
            .kind = Kind::CmvnLength, .name = "frontend.cmvn.inv_stddev", .got = inv_stddev.size(), .expected = dim});
    }
    // A returned value here is the error itself; an empty result means the shape passed.
    if (auto shape = audio_frontend::check_feature_shape(values.size(), dim)) return std::unexpected(*shape);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Values lie row by row, so the remainder is the feature column: with dim 80, index 165 is
        // row 2, column 5. There, 10 with neg_mean -8 and inv_stddev 0.5 becomes 1.
        const auto c = i % dim;
        values[i] = (values[i] + neg_mean[c]) * inv_stddev[c];
    }
    return {};
}

}  // namespace vestral::models::firered_aed

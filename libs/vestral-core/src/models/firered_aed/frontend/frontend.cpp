/*
 * Words the front end's errors for the executor's messages and leaves the normalisation itself to
 * the shared apply_stored_cmvn, adding only this family's tensor names.
 */
#include "models/firered_aed/frontend/frontend.h"

#include <fmt/format.h>

#include "audio_frontend/feature_normalization.h"

namespace vestral::models::firered_aed {

std::string fmt_firered_frontend_error(const FireRedFrontendError& e) {
    using Kind = FireRedFrontendError::Kind;
    switch (e.kind) {
        case Kind::NonFiniteSample: return "firered frontend requires finite 16 kHz mono f32 audio";
        case Kind::TooShort: return fmt::format("firered frontend produced no fbank frames from {} samples", e.samples);
        case Kind::CmvnLength:
            return fmt::format("firered CMVN vector '{}' has {} values, expected {} (feature dim)", e.name, e.got, e.expected);
        case Kind::FeatureShape:
            return fmt::format("firered fbank produced {}x{} features, expected feature dim {}", e.rows, e.cols, e.dim);
    }
    // Gives an empty string when no case matched.
    return {};
}

std::expected<void, FireRedFrontendError> apply_firered_cmvn(std::span<float> values, std::uint64_t dim,
                                                             std::span<const float> neg_mean,
                                                             std::span<const float> inv_stddev) {
    // The names are the ones read_firered_aed_pack_model reads the two vectors under. Keep them
    // the same in both places, and in the order of the vectors: neg_mean first, then inv_stddev.
    return audio_frontend::apply_stored_cmvn(values, dim, neg_mean, inv_stddev, "frontend.cmvn.neg_mean", "frontend.cmvn.inv_stddev");
}

}  // namespace vestral::models::firered_aed

/*
 * Wraps the fbank computation for the model families, translating its errors into the shared
 * failure type and checking the output as well as the input, and offers a separate test that a
 * flat value count forms whole rows.
 */
#include "audio_frontend/fbank_frontend_error.h"

#include <algorithm>

#include "audio/audio_buffer.h"

namespace vestral::audio_frontend {

FbankFrontendError FbankFrontendError::from_fbank(const KaldiFbankError& error) {
    if (error.kind == KaldiFbankError::Kind::NonFiniteSample) return {.kind = Kind::NonFiniteSample};
    // Any kind other than NonFiniteSample is reported as TooShort.
    return {.kind = Kind::TooShort, .samples = error.samples};
}

std::expected<FeatureMatrix, FbankFrontendError> compute_family_fbank(const KaldiFbank& fbank, std::span<const float> samples) {
    auto frames = compute_kaldi_fbank(fbank, samples);
    if (!frames) return std::unexpected(FbankFrontendError::from_fbank(frames.error()));
    if (audio::has_non_finite_sample(frames->values)) {
        return std::unexpected(FbankFrontendError{.kind = FbankFrontendError::Kind::NonFiniteSample});
    }
    return std::move(*frames);
}

std::optional<FbankFrontendError> check_feature_shape(std::uint64_t count, std::uint64_t width) {
    if (width != 0 && count % width == 0) return std::nullopt;
    // Ten values at width 4 report 2 whole rows; the max avoids dividing by zero when width is 0.
    return FbankFrontendError{
        .kind = FbankFrontendError::Kind::FeatureShape, .rows = count / std::max<std::uint64_t>(width, 1), .cols = width, .dim = width};
}

}  // namespace vestral::audio_frontend

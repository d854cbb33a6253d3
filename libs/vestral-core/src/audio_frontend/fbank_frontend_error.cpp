#include "audio_frontend/fbank_frontend_error.h"

#include <algorithm>

namespace vestral::audio_frontend {

FbankFrontendError FbankFrontendError::from_fbank(const KaldiFbankError& error) {
    if (error.kind == KaldiFbankError::Kind::NonFiniteSample) return {.kind = Kind::NonFiniteSample};
    return {.kind = Kind::TooShort, .samples = error.samples};
}

std::optional<FbankFrontendError> check_feature_shape(std::uint64_t count, std::uint64_t width) {
    if (width != 0 && count % width == 0) return std::nullopt;
    return FbankFrontendError{
        .kind = FbankFrontendError::Kind::FeatureShape, .rows = count / std::max<std::uint64_t>(width, 1), .cols = width, .dim = width};
}

}  // namespace vestral::audio_frontend

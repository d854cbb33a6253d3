#pragma once
// The normalisation that finishes the FireRed fbank front end and the error of that front end.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "audio_frontend/kaldi_fbank.h"

namespace vestral::models::firered_aed {

struct FireRedFrontendError {
    enum class Kind : std::uint8_t { NonFiniteSample, TooShort, CmvnLength, FeatureShape };
    Kind kind;
    std::uint64_t samples = 0;   // TooShort
    std::string_view name;       // CmvnLength
    std::uint64_t got = 0;       // CmvnLength
    std::uint64_t expected = 0;  // CmvnLength
    std::uint64_t rows = 0;      // FeatureShape
    std::uint64_t cols = 0;      // FeatureShape
    std::uint64_t dim = 0;       // FeatureShape

    static FireRedFrontendError from_fbank(const audio_frontend::KaldiFbankError& error);
};

std::string fmt_firered_frontend_error(const FireRedFrontendError& error);

// In place: x[r][c] = (x[r][c] + neg_mean[c]) * inv_stddev[c]; nothing changes when a check fails.
std::expected<void, FireRedFrontendError> apply_firered_cmvn(std::span<float> values, std::uint64_t dim,
                                                             std::span<const float> neg_mean,
                                                             std::span<const float> inv_stddev);

}  // namespace vestral::models::firered_aed

#pragma once
// The normalisation that finishes the FireRed fbank front end and the error of that front end.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "audio_frontend/fbank_frontend_error.h"

namespace vestral::models::firered_aed {

using FireRedFrontendError = audio_frontend::FbankFrontendError;

std::string fmt_firered_frontend_error(const FireRedFrontendError& error);

// In place: x[r][c] = (x[r][c] + neg_mean[c]) * inv_stddev[c]; nothing changes when a check fails.
std::expected<void, FireRedFrontendError> apply_firered_cmvn(std::span<float> values, std::uint64_t dim,
                                                             std::span<const float> neg_mean,
                                                             std::span<const float> inv_stddev);

}  // namespace vestral::models::firered_aed

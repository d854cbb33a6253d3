#pragma once
// Per-feature (column) normalisation of a frame-major feature matrix: from the frames' own
// statistics, or from a model's stored negated mean and inverse deviation.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "audio_frontend/fbank_frontend_error.h"

namespace vestral::audio_frontend {

// In place: each column minus its mean, over its deviation (ss / max(frames - ddof, 1)) plus eps.
void normalize_per_feature(std::span<float> values, std::size_t n_frames, std::size_t n_features, float eps, double ddof);

// In place: x[r][c] = (x[r][c] + neg_mean[c]) * inv_stddev[c]; nothing changes when a check fails.
// The names (static texts) say which vector a length refusal is about.
std::expected<void, FbankFrontendError> apply_stored_cmvn(std::span<float> values, std::uint64_t dim, std::span<const float> neg_mean,
                                                          std::span<const float> inv_stddev, std::string_view neg_mean_name,
                                                          std::string_view inv_stddev_name);

}  // namespace vestral::audio_frontend

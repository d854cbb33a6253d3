#pragma once
// Per-feature (column) mean and deviation normalisation of a frame-major feature matrix.
#include <cstddef>
#include <span>

namespace vestral::audio_frontend {

// In place: each column minus its mean, over its deviation (ss / max(frames - ddof, 1)) plus eps.
void normalize_per_feature(std::span<float> values, std::size_t n_frames, std::size_t n_features, float eps, double ddof);

}  // namespace vestral::audio_frontend

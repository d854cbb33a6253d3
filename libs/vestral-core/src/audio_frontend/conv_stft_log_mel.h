#pragma once
// A log-mel front end whose STFT is given as two kernels (cosine and sine rows, window folded in)
// applied every `hop` samples over the signal zero-padded by hop/2 on both sides: the signal is
// first normalised to zero mean and unit spread and pre-emphasised by a 2-tap filter (reflecting
// one sample at the start), the power spectrum clipped to [1e-8, 1e8], mixed by a mel matrix,
// clipped again, logged (plus 1e-8), and each bin's mean over the utterance removed.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio_frontend/kaldi_fbank.h"

namespace vestral::audio_frontend {

struct ConvStftLogMel {
    std::uint64_t hop = 0, window = 0, spectrum_bins = 0, mel_bins = 0;
    std::array<float, 2> emphasis{};  // taps on x[n-1] and x[n]
    std::vector<float> cosine, sine;  // [spectrum_bins, window]
    std::vector<float> mel;           // [mel_bins, spectrum_bins]
};

// Frames of S samples: (S + hop - window) / hop + 1 when that is positive.
std::uint64_t conv_stft_frames(const ConvStftLogMel& recipe, std::uint64_t samples);
// Frame-major [frames, mel_bins]; nothing when the samples make no frame.
std::optional<FeatureMatrix> compute_conv_stft_log_mel(const ConvStftLogMel& recipe, std::span<const float> samples);

}  // namespace vestral::audio_frontend

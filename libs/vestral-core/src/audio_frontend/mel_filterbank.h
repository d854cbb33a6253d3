#pragma once
// Dense triangular mel filterbanks, one row of n_fft/2 + 1 weights per filter. The recipes differ
// in the last bits, so the precision and order of every step are part of each recipe.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vestral::audio_frontend {

enum class MelScale : std::uint8_t {
    Slaney,      // Slaney scale, triangles on the Hz axis, area-normalised, f32
    Htk,         // HTK scale, triangles on the Hz axis, f32
    HtkMelAxis,  // HTK scale, triangles on the mel axis with strict edges (Kaldi style), f32
    SlaneyF64,   // as Slaney, computed in f64 and rounded to f32
};

struct MelFilterbankConfig {
    std::size_t n_fft = 0;
    std::size_t n_mels = 0;
    float sample_rate = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    MelScale scale = MelScale::Slaney;
    bool fraction_first = false;  // mel points as (i/d)*span rather than (i*span)/d (Slaney and Htk)
};

// The most bands a front end may have: far above any published one (128), and it keeps a pack's
// filterbank (n_mels rows of n_fft/2 + 1) within a few megabytes.
inline constexpr std::size_t kMaxMelBands = 4096;

std::vector<float> build_mel_filterbank(const MelFilterbankConfig& config);

// The f32 Hz-axis recipes (Slaney with normalise set, Htk without).
std::vector<float> build_mel_filterbank_f32(const MelFilterbankConfig& config, std::size_t n_bins, bool normalise);

// 1127 ln(1 + f/700) in f32: the mel scale of the Kaldi-style filters.
float htk_mel(float hz);

}  // namespace vestral::audio_frontend

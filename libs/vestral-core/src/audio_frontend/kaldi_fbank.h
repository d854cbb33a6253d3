#pragma once
// Kaldi-style log mel-filterbank frames: 25 ms frames every 10 ms without edge padding, DC removal,
// pre-emphasis, a Povey or Hamming window, zero-padded real FFT, HTK-mel triangles, natural log
// with a floor.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "audio_frontend/real_fft.h"

namespace vestral::audio_frontend {

enum class KaldiFbankWindow : std::uint8_t { Povey = 0, Hamming = 1 };

struct KaldiFbankOptions {
    std::uint64_t frame_length;
    std::uint64_t frame_shift;
    std::uint64_t n_fft;
    std::uint64_t n_mels;
    std::uint32_t sample_rate;
    float low_freq;
    float high_freq;
    float preemph_coeff;
    float input_scale;  // float audio in [-1, 1] becomes the 16-bit sample range
    float log_floor;
    KaldiFbankWindow window;
    bool operator==(const KaldiFbankOptions&) const = default;
};

inline constexpr KaldiFbankOptions FBANK80_HAMMING_OPTIONS{400, 160, 512, 80, 16000, 20.0f, 8000.0f, 0.97f, 32768.0f,
                                                           1.1920929e-07f, KaldiFbankWindow::Hamming};
inline constexpr KaldiFbankOptions FBANK80_POVEY_OPTIONS{400, 160, 512, 80, 16000, 20.0f, 8000.0f, 0.97f, 32768.0f,
                                                         1.1920929e-07f, KaldiFbankWindow::Povey};

// The weights of one triangle over consecutive FFT bins from first_bin on.
struct SparseMelFilter {
    std::uint64_t first_bin = 0;
    std::vector<float> weights;
};

// Read-only after construction; may be used by several threads at once.
struct KaldiFbank {
    std::vector<float> window_values;
    std::vector<SparseMelFilter> mel_filters;
    KaldiFbankOptions options;
    std::shared_ptr<const RealFft> fft_plan;
};

// Frame-major rows of a fixed width.
struct FeatureMatrix {
    std::vector<float> values;
    std::uint64_t frames = 0;
    std::uint64_t width = 0;
};

struct KaldiFbankError {
    enum class Kind : std::uint8_t { NonFiniteSample, TooShort };
    Kind kind;
    std::uint64_t samples = 0;  // TooShort
};

KaldiFbank new_kaldi_fbank(const KaldiFbankOptions& options);

std::expected<FeatureMatrix, KaldiFbankError> compute_kaldi_fbank(const KaldiFbank& fbank, std::span<const float> samples);

}  // namespace vestral::audio_frontend

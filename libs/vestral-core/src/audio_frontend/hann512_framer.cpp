#include "audio_frontend/hann512_framer.h"

#include <cmath>

namespace vestral::audio_frontend {

std::vector<float> hann512_window() {
    std::vector<float> hann(HANN512_WIN_LENGTH);
    for (std::size_t n = 0; n < hann.size(); ++n) {
        hann[n] = 0.5f - 0.5f * std::cos((static_cast<float>(n) * 6.2831855f) / static_cast<float>(HANN512_WIN_LENGTH));
    }
    return center_window(hann, HANN512_N_FFT);
}

StftFramer hann512_framer() {
    // The geometry is fixed and valid, so creation cannot fail.
    return *StftFramer::create(HANN512_N_FFT, HANN512_WIN_LENGTH, HANN512_HOP, PadMode::ReflectCenter, hann512_window());
}

std::vector<float> project_mel_f32(const PowerSpectrogram& power, std::span<const float> filters, std::size_t n_mels) {
    std::vector<float> out(power.n_frames * n_mels);
    const auto bins = power.n_bins;
    for (std::size_t t = 0; t < power.n_frames; ++t) {
        const float* row = power.values.data() + t * bins;
        for (std::size_t m = 0; m < n_mels; ++m) {
            const float* filter = filters.data() + m * bins;
            float e = 0.0f;
            for (std::size_t k = 0; k < bins; ++k) e += row[k] * filter[k];
            out[t * n_mels + m] = e;
        }
    }
    return out;
}

}  // namespace vestral::audio_frontend

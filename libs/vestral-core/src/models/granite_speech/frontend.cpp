/*
 * Turns samples into stacked log-mel rows: the framer gives a power spectrogram, the filterbank
 * projects it to mel bins, and the log values are limited and scaled against the loudest bin of
 * the whole input.
 */
#include "models/granite_speech/frontend.h"

#include <cmath>
#include <limits>

#include "audio_frontend/hann512_framer.h"
#include "audio_frontend/mel_filterbank.h"
#include "audio_frontend/spectral_steps.h"

namespace vestral::models::granite_speech {

using namespace audio_frontend;

GraniteMelFrontend granite_mel_config() {
    return {hann512_framer(),
            build_mel_filterbank({HANN512_N_FFT, GRANITE_N_MELS, 16000.0f, 0.0f, 8000.0f, MelScale::Htk, false})};
}

std::expected<GraniteFeatures, StftError> granite_logmel(const GraniteMelFrontend& frontend, std::span<const float> samples) {
    auto power = frontend.framer.power_spectrogram(samples);
    if (!power) return std::unexpected(power.error());
    auto v = project_mel_f32(*power, frontend.mel_filters, GRANITE_N_MELS);
    // The maximum starts at the lowest finite value and skips NaN, so a NaN takes the floor below.
    float g = std::numeric_limits<float>::lowest();
    for (auto& x : v) {
        // Powers up to 1e-10 become -10, which is log10 of that limit.
        x = x > 1e-10f ? std::log10(x) : -10.0f;
        if (x > g) g = x;
    }
    const float floor = g - 8.0f;
    // With a maximum of 2 the floor is -6: the loudest bin becomes 1.5 and a bin at -10 becomes
    // -0.5.
    for (auto& x : v) x = (x > floor ? x : floor) * 0.25f + 1.0f;
    // Seven frames give 3 rows, so 480 of the 560 values are kept.
    const std::size_t rows = power->n_frames / 2;
    v.resize(rows * GRANITE_ROW_WIDTH);
    return GraniteFeatures{std::move(v), rows};
}

}  // namespace vestral::models::granite_speech

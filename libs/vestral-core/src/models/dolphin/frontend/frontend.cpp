/*
 * Computes log-mel features for multilingual packs, applies a pack's mean and inverse deviation to
 * features from either front end, and words the errors of both. The configuration couples a framer
 * with a filter bank of matching FFT size, the feature step runs samples through the two, and
 * normalisation then works in place on the resulting rows. Checks come before any write, so a
 * refused call leaves its input as it was.
 */
#include "models/dolphin/frontend/frontend.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audio/audio_buffer.h"
#include "audio_frontend/hann512_framer.h"
#include "audio_frontend/mel_filterbank.h"
#include "audio_frontend/spectral_steps.h"

namespace vestral::models::dolphin {

using namespace audio_frontend;
using Kind = DolphinFrontendError::Kind;

inline constexpr std::size_t DOLPHIN_N_MELS = 80;

// Each kind prints its own fields, so whoever makes an error must fill the ones its message reads:
// samples for TooShort, name, got and expected for CmvnLength.
std::string fmt_dolphin_frontend_error(const DolphinFrontendError& e) {
    switch (e.kind) {
        case Kind::NonFiniteSample: return "dolphin frontend requires finite 16 kHz mono f32 audio";
        case Kind::TooShort: return fmt::format("dolphin frontend produced no fbank frames from {} samples", e.samples);
        case Kind::CmvnLength:
            return fmt::format("dolphin global_cmvn vector '{}' has {} values, expected {} (feature dim)", e.name, e.got, e.expected);
        case Kind::FeatureShape:
            return fmt::format("dolphin fbank produced {}x{} features, expected feature dim {}", e.rows, e.cols, e.dim);
    }
    return {};
}

DolphinLogMel dolphin_logmel_config() {
    // The framer and the bank must agree on the FFT size: 512 points give 257 bins, one filter
    // weight per bin in each of the 80 rows.
    return {hann512_framer(),
            build_mel_filterbank({HANN512_N_FFT, DOLPHIN_N_MELS, 16000.0f, 0.0f, 8000.0f, MelScale::SlaneyF64, false}),
            DOLPHIN_N_MELS, HANN512_BINS};
}

std::expected<FeatureMatrix, DolphinFrontendError> dolphin_logmel_features(const DolphinLogMel& config, std::span<const float> samples) {
    // Empty audio is reported under the same kind as a non-finite sample, and so is a framer
    // failure below.
    if (samples.empty() || audio::has_non_finite_sample(samples)) {
        return std::unexpected(DolphinFrontendError{.kind = Kind::NonFiniteSample});
    }
    auto power = config.framer.power_spectrogram(samples);
    if (!power) return std::unexpected(DolphinFrontendError{.kind = Kind::NonFiniteSample});
    auto values = project_mel_f32(*power, config.filters, config.n_mels);
    // A NaN energy takes the floor as well.
    for (auto& e : values) e = std::log(e > 1e-10f ? e : 1e-10f);
    return FeatureMatrix{std::move(values), power->n_frames, config.n_mels};
}

std::expected<void, DolphinFrontendError> apply_dolphin_global_cmvn(std::span<float> values, std::uint64_t width,
                                                                    std::span<const float> mean, std::span<const float> istd) {
    if (mean.size() != width) {
        return std::unexpected(
            DolphinFrontendError{.kind = Kind::CmvnLength, .name = "encoder.global_cmvn.mean", .got = mean.size(), .expected = width});
    }
    // The mean already matched the width, so comparing with its size is comparing with the width
    // that the message names.
    if (istd.size() != mean.size()) {
        return std::unexpected(
            DolphinFrontendError{.kind = Kind::CmvnLength, .name = "encoder.global_cmvn.istd", .got = istd.size(), .expected = width});
    }
    if (auto shape = check_feature_shape(values.size(), width)) return std::unexpected(*shape);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Rows lie one after another, so the remainder is the feature column: at width 80, index
        // 165 is column 5 of the third frame. The deviation is stored inverted, hence the
        // multiplication.
        const auto c = i % width;
        values[i] = (values[i] - mean[c]) * istd[c];
    }
    return {};
}

}  // namespace vestral::models::dolphin

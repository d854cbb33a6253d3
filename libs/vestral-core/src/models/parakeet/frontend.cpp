/*
 * Turns samples into normalised log-mel features: pre-emphasis, power spectrogram, mel projection,
 * log, then per-feature normalisation. The configuration is built once for a mel count and only
 * read afterwards, and the spectrogram is the one step whose failure is reported.
 */
#include "models/parakeet/frontend.h"

#include <fmt/format.h>

#include <cmath>

#include "audio_frontend/feature_normalization.h"
#include "audio_frontend/hann512_framer.h"
#include "audio_frontend/mel_filterbank.h"
#include "audio_frontend/spectral_steps.h"

namespace vestral::models::parakeet {

using namespace audio_frontend;

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new error kind; a value outside the cases gives an empty string.
std::string ParakeetFrontendError::to_string() const {
    switch (stft.kind) {
        case StftError::Kind::NoFrames:
            return fmt::format("parakeet-ctc frontend: audio too short ({} samples) for one STFT frame", stft.samples);
        case StftError::Kind::InvalidGeometry:
            return fmt::format("parakeet-ctc frontend: invalid STFT geometry n_fft={}, hop={}", stft.n_fft, stft.hop);
        case StftError::Kind::PaddingOverflow:
            return fmt::format("parakeet-ctc frontend: STFT length overflow for {} samples", stft.samples);
        case StftError::Kind::PadModeWithoutWholeBuffer:
            return fmt::format("parakeet-ctc frontend: STFT pad mode {} has no whole-buffer shape", pad_mode_name(stft.pad_mode));
        case StftError::Kind::NonFiniteSample: return "parakeet-ctc frontend requires finite 16 kHz mono f32 audio";
    }
    return {};
}

// The filters and the stored n_mels must come from the same count, since the projection takes
// both. The upper edge of 8000 Hz is half the 16 kHz sample rate.
ParakeetMelFrontend parakeet_mel_config(std::size_t n_mels) {
    return {hann512_framer(),
            build_mel_filterbank({HANN512_N_FFT, n_mels, 16000.0f, 0.0f, 8000.0f, MelScale::Slaney, false}), n_mels,
            HANN512_BINS};
}

std::expected<ParakeetLogMel, ParakeetFrontendError> parakeet_ctc_logmel(const ParakeetMelFrontend& frontend,
                                                                         std::span<const float> samples) {
    auto y = pre_emphasis(samples, 0.97f);
    auto power = frontend.framer.power_spectrogram(y);
    if (!power) return std::unexpected(ParakeetFrontendError{power.error()});
    auto v = project_mel_f32(*power, frontend.mel_filters, frontend.n_mels);
    // The guard is 2^-24, about 6e-8, so a silent bin becomes about -16.6 instead of minus
    // infinity, which would spoil its feature's mean.
    const float guard = std::ldexp(1.0f, -24);
    for (auto& x : v) x = std::log(x + guard);
    // Population statistics (ddof 0), unlike the sample deviation of other front ends.
    normalize_per_feature(v, power->n_frames, frontend.n_mels, 1e-5f, 0.0);
    return ParakeetLogMel{std::move(v), power->n_frames, frontend.n_mels};
}

}  // namespace vestral::models::parakeet

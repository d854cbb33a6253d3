/*
 * Turns request audio into encoder input in three stages: refuse unusable samples, derive the
 * frame target from the model metadata, then run the front end and compare its shape with that
 * target. Values leave here only after both dimensions match.
 */
#include "models/whisper/frontend/mel_seam.h"

#include <fmt/format.h>

#include <cmath>

#include "audio_frontend/whisper_log_mel.h"

namespace vestral::models::whisper {

namespace {

using audio_frontend::WHISPER_SAMPLE_RATE;
using audio_frontend::whisper_frontend_entry;
using EK = WhisperExecutorError::Kind;

// For whatever can be refused before the front end runs, the frame target overflow included.
std::unexpected<WhisperExecutorError> seam_error(std::string message) {
    return std::unexpected(WhisperExecutorError::of(EK::MelInputSeam, std::move(message)));
}
// For failures from the front end onward: its own error, or a result of the wrong shape.
std::unexpected<WhisperExecutorError> feature_error(std::string message) {
    return std::unexpected(WhisperExecutorError::of(EK::MelFeatures, std::move(message)));
}

}  // namespace

std::expected<WhisperMelFeatures, WhisperExecutorError> whisper_mel_feature_input(const WhisperGgufMetadata& metadata,
                                                                                 const audio::AudioBuffer& audio, std::size_t threads) {
    // Nothing here resamples or mixes down, so another rate or a stereo buffer is refused, not
    // converted.
    if (audio.sample_rate_hz != WHISPER_SAMPLE_RATE) {
        return seam_error(fmt::format("sample_rate_hz={} (expected {})", audio.sample_rate_hz, WHISPER_SAMPLE_RATE));
    }
    if (audio.channels != 1) return seam_error(fmt::format("channels={} (expected {})", audio.channels, 1));
    const std::span<const float> samples = audio::audio_samples_slice(audio.samples);
    if (samples.empty()) return seam_error("samples_f32 is empty");
    // A single NaN or infinity would spread through the transform into the bins of its frame, so
    // the whole buffer is scanned first.
    for (float s : samples) {
        if (!std::isfinite(s)) return seam_error("samples_f32 contains non-finite values");
    }
    // Whisper's encoder halves the time axis, so it needs two mel frames per context position: a
    // context of 1500 asks for 3000 frames.
    std::uint64_t target_frames = 0;
    if (__builtin_mul_overflow(metadata.encoder_context_length, std::uint64_t{2}, &target_frames)) {
        return seam_error(fmt::format("encoder_context_length={} overflows target mel frame inference",
                                      metadata.encoder_context_length));
    }
    auto mel = whisper_frontend_entry(audio, metadata.mels_count, target_frames, threads);
    if (!mel) {
        return feature_error(fmt::format(
            "source='wav-mono-f32-16khz' provider='{}' sample_count={} mels={} target_frames={} frontend_error={}",
            kWhisperMelSeamId, samples.size(), metadata.mels_count, target_frames, mel.error().to_string()));
    }
    // The values are one flat array cut into rows by these dimensions; a differing count would
    // make a reader take values from the wrong mel or frame.
    if (mel->n_mels != metadata.mels_count) {
        return feature_error(fmt::format("source='wav-mono-f32-16khz' provider='{}' returned n_mels={} but metadata requires {}",
                                         kWhisperMelSeamId, mel->n_mels, metadata.mels_count));
    }
    if (mel->n_frames != target_frames) {
        return feature_error(fmt::format("source='wav-mono-f32-16khz' provider='{}' returned n_frames={} but expected {}",
                                         kWhisperMelSeamId, mel->n_frames, target_frames));
    }
    return WhisperMelFeatures{std::move(mel->values), kWhisperMelSeamId, metadata.mels_count, target_frames};
}

}  // namespace vestral::models::whisper

/*
 * Turns mono audio into a log-mel spectrogram with the window and filter weights stored in the
 * pack. The loader checks the metadata, reads both tensors and returns them in one
 * QwenMelFrontend, which qwen_logmel only reads, so no state passes from one call to the next.
 * Samples go through the power spectrum, the mel projection and the log scaling in that order,
 * with the sizes checked before the projection. The shortest accepted audio is worked out apart
 * from this, from metadata alone.
 */
#include "models/qwen/frontend.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audio_frontend/spectral_steps.h"
#include "common/checked_math.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "models/qwen/pack_contract.h"

namespace vestral::models::qwen {

using Kind = QwenMelFrontendError::Kind;

namespace {

// Leaves `tensor` empty; read failures, which need the tensor's name, are built in
// load_qwen_mel_tensors instead.
std::unexpected<QwenMelFrontendError> fail(Kind kind, std::string detail = {}) {
    return std::unexpected(QwenMelFrontendError{kind, {}, std::move(detail)});
}

}  // namespace

std::string QwenMelFrontendError::to_string() const {
    switch (kind) {
        case Kind::TensorRead: return fmt::format("qwen3-asr mel frontend could not read GGUF tensor '{}': {}", tensor, detail);
        case Kind::Metadata: return fmt::format("qwen3-asr mel frontend metadata is unsupported: {}", detail);
        case Kind::InvalidSamples: return "qwen3-asr mel frontend requires non-empty finite mono samples";
        case Kind::FrameOverflow: return "qwen3-asr mel frontend frame calculation overflowed.";
        case Kind::MelProjection: return fmt::format("qwen3-asr mel frontend mel projection failed: {}", detail);
    }
    // Reached only if `kind` holds a value outside the enumerators.
    return {};
}

std::expected<QwenMelFrontend, QwenMelFrontendError> load_qwen_mel_tensors(const ggml_runtime::GgufTensorReader& reader,
                                                                           const QwenMelMetadata& m) {
    // QwenMelFrontend has no window length of its own, so this equality is what lets qwen_logmel
    // use n_fft for both sizes.
    if (m.win_length != m.n_fft) {
        return fail(Kind::Metadata, fmt::format("win_length={} must equal n_fft={} for current frontend", m.win_length, m.n_fft));
    }
    if (m.hop_length > m.n_fft) return fail(Kind::Metadata, fmt::format("hop_length={} must be <= n_fft={}", m.hop_length, m.n_fft));
    FirstFailure<QwenMelFrontendError> load;
    auto read = [&](const char* name, std::initializer_list<std::uint64_t> dims) {
        return load.then([&] { return ggml_runtime::read_named_gguf_f32_tensor(reader, name, std::vector<std::uint64_t>(dims)); },
                         [&](const ggml_runtime::GgufTensorDataError& error) { return QwenMelFrontendError{Kind::TensorRead, name, error.message}; });
    };
    // A real transform of n_fft points has n_fft / 2 + 1 distinct bins: n_fft=400 and n_mels=128
    // ask for dims {128, 201}, and a window of 400 values.
    auto filters = read("audio.mel_filters", {m.n_mels, m.n_fft / 2 + 1});
    auto window = read("audio.mel_window", {m.n_fft});
    return std::move(load).result([&] { return QwenMelFrontend{std::move(window), std::move(filters), m.n_fft, m.hop_length, m.n_mels, m.sample_rate}; });
}

std::expected<QwenLogMel, QwenMelFrontendError> qwen_logmel(const audio::AudioBuffer& buffer, const QwenMelFrontend& f) {
    auto samples = audio::audio_samples_slice(buffer.samples);
    // A wrong sample rate or channel count is refused with the same kind as bad samples; nothing
    // is resampled or mixed down here.
    if (buffer.sample_rate_hz != f.sample_rate || buffer.channels != 1 || samples.empty() ||
        audio::has_non_finite_sample(samples)) {
        return fail(Kind::InvalidSamples);
    }
    auto power = audio_frontend::zero_center_power_drop_last(samples, f.n_fft, f.n_fft, f.hop_length, f.window);
    if (!power) {
        return fail(power.error() == audio_frontend::DropLastFailure::InvalidSamples ? Kind::InvalidSamples : Kind::FrameOverflow);
    }
    const std::size_t frames = power->n_frames;
    const std::size_t bins = f.n_fft / 2 + 1;
    // With 100 frames, 201 bins and 128 mels these are 20100, 25728 and 12800.
    auto power_len = checked_mul(frames, bins);
    auto filter_len = checked_mul(bins, f.n_mels);
    auto out_len = checked_mul(frames, f.n_mels);
    if (!power_len || !filter_len || !out_len) return fail(Kind::FrameOverflow);
    // The frontend's fields are public and may be filled without the loader, so the weight count
    // is compared again before the projection uses it.
    if (f.mel_filters.size() != *filter_len) {
        return fail(Kind::MelProjection, fmt::format("power len {} expected {}, filter len {} expected {}", *power_len, *power_len,
                                                     f.mel_filters.size(), *filter_len));
    }
    QwenLogMel out{audio_frontend::project_mel_f64_bins_major(*power, f.mel_filters, f.n_mels), f.n_mels, frames};
    // Rescales the projected values in place, so it has to follow the projection.
    audio_frontend::whisper_log_scale(out.values);
    return out;
}

std::expected<std::uint64_t, std::string> qwen3_asr_audio_minimum(const ggml_runtime::GgufMetadata& metadata) {
    auto hop = transform_value(qwen3_asr_metadata_contract(metadata), [](const Qwen3AsrModelConfig& config) {
        // A hop of 160 gives a minimum of 160 samples; a hop of 0 still gives 1, so empty audio
        // never meets the minimum.
        return std::max<std::uint64_t>(config.hop_length, 1);
    });
    return transform_error(std::move(hop), [](const Qwen3AsrContractError& error) { return error.to_string(); });
}

}  // namespace vestral::models::qwen

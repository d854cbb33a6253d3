/*
 * Turns a pack's two front-end tensors into a plan, and mono audio into normalised log-mel rows
 * under that plan. Loading checks the framing sizes and reads the window and mel filters with the
 * shapes those sizes imply. The feature pass then trusts the plan for its rate and sizes, yet
 * checks the filter count again before projecting. Memory accounting and the shortest accepted
 * audio are computed here too, the latter from pack metadata alone.
 */
#include "models/cohere/frontend.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audio_frontend/feature_normalization.h"
#include "audio_frontend/spectral_steps.h"
#include "common/checked_math.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/retained_bytes.h"
#include "models/cohere/hyperparameters.h"

namespace vestral::models::cohere {

using Kind = CohereFrontendError::Kind;

std::string CohereFrontendError::to_string() const {
    switch (kind) {
        case Kind::Metadata: return fmt::format("cohere-transcribe frontend metadata is unsupported: {}", detail);
        case Kind::TensorRead: return fmt::format("cohere-transcribe frontend could not read GGUF tensor '{}': {}", tensor, detail);
        case Kind::InvalidSamples: return "cohere-transcribe frontend requires non-empty finite mono 16 kHz audio";
        case Kind::FrameOverflow: return "cohere-transcribe frontend frame calculation overflowed";
    }
    return {};
}

std::expected<CohereFrontendPlan, CohereFrontendError> load_cohere_frontend_tensors(const ggml_runtime::GgufTensorReader& reader,
                                                                                   const CohereFrontendMetadata& m) {
    // The window is centred in the FFT frame, so it may not be longer than that frame, and a hop
    // longer than the window would leave samples between frames unread.
    if (!(m.hop_length <= m.win_length && m.win_length <= m.n_fft)) {
        return std::unexpected(CohereFrontendError{
            Kind::Metadata, {},
            fmt::format("expected hop_length <= win_length <= n_fft, got {} <= {} <= {}", m.hop_length, m.win_length, m.n_fft)});
    }
    // `dims` is the shape the reader is asked for; a failed read keeps the tensor's name so the
    // text can tell which one it was.
    auto read = [&](const char* name, std::initializer_list<std::uint64_t> dims) -> std::expected<std::vector<float>, CohereFrontendError> {
        return transform_error(ggml_runtime::read_named_gguf_f32_tensor(reader, name, std::vector<std::uint64_t>(dims)),
                               [&](const auto& e) { return CohereFrontendError{Kind::TensorRead, name, e.message}; });
    };
    FirstFailure<CohereFrontendError> reads;
    // A real FFT of n_fft points has n_fft / 2 + 1 bins: 512 points give 257. The bin count comes
    // first in GGUF order, the fastest-varying dimension, so each mel's weights lie together.
    auto mel_fb = reads.take([&] { return read("fe.mel_fb", {m.n_fft / 2 + 1, m.n_mels}); });
    auto window = reads.take([&] { return read("fe.window", {m.win_length}); });
    return std::move(reads).result(CohereFrontendPlan{std::move(window), std::move(mel_fb), m.n_fft, m.hop_length, m.win_length, m.n_mels, m.sample_rate});
}

std::expected<std::uint64_t, std::string> quote_cohere_frontend(const CohereFrontendPlan& plan) {
    // Both vectors hold floats, hence 4 bytes per element.
    RetainedByteTally sum;
    sum.add_capacity("cohere frontend window", plan.window.size(), 4);
    sum.add_capacity("cohere frontend mel filters", plan.mel_fb.size(), 4);
    return sum.total();
}

std::expected<CohereLogMel, CohereFrontendError> cohere_logmel(const audio::AudioBuffer& buffer, const CohereFrontendPlan& plan) {
    auto samples = audio::audio_samples_slice(buffer.samples);
    // The text names 16 kHz; the comparison is with the pack's rate.
    if (buffer.sample_rate_hz != plan.sample_rate || buffer.channels != 1 || samples.empty() ||
        audio::has_non_finite_sample(samples)) {
        // Rate, channel count, emptiness and non-finite samples share this one kind, so the text
        // does not tell which of them failed.
        return std::unexpected(CohereFrontendError{Kind::InvalidSamples});
    }
    auto y = audio_frontend::pre_emphasis(samples, 0.97f);
    auto power = audio_frontend::zero_center_power_drop_last(y, plan.n_fft, plan.win_length, plan.hop_length, plan.window);
    if (!power) {
        // The power step reports two causes; whatever is not about the samples becomes an
        // overflow.
        return std::unexpected(CohereFrontendError{
            power.error() == audio_frontend::DropLastFailure::InvalidSamples ? Kind::InvalidSamples : Kind::FrameOverflow});
    }
    // The projection yields n_frames * n_mels values, so that product must fit first. The filter
    // length is compared with the bins really produced, because the projection indexes the filters
    // by bin and mel.
    if (!checked_mul(power->n_frames, plan.n_mels) || plan.mel_fb.size() != power->n_bins * plan.n_mels) {
        return std::unexpected(CohereFrontendError{Kind::FrameOverflow});
    }
    auto values = audio_frontend::project_mel_f32(*power, plan.mel_fb, plan.n_mels);
    // The guard, about 5.96e-8, keeps the logarithm finite for a band without energy: silence
    // becomes ln(2^-24), about -16.64, instead of minus infinity.
    const float guard = std::ldexp(1.0f, -24);
    for (auto& v : values) v = std::log(v + guard);
    // Finite samples far past full scale overflow the energies: features no encoder can take.
    if (audio::has_non_finite_sample(values)) return std::unexpected(CohereFrontendError{Kind::InvalidSamples});
    // The sample deviation (n - 1), unlike the population deviation of the Parakeet front end.
    audio_frontend::normalize_per_feature(values, power->n_frames, plan.n_mels, 1e-5f, 1.0);
    return CohereLogMel{std::move(values), power->n_frames, plan.n_mels};
}

std::expected<std::uint64_t, std::string> cohere_audio_minimum(const ggml_runtime::GgufMetadata& metadata) {
    // Goes through the full hyperparameter check, so a pack that is invalid elsewhere gives an
    // error here too. A hop of 160 gives a minimum of 160 samples.
    return transform_value(transform_error(read_cohere_hyperparameters(metadata), [](const auto& e) { return e.to_string(); }),
                           [](const CohereHyperparameters& h) { return std::max<std::uint64_t>(h.hop_length, 1); });
}

}  // namespace vestral::models::cohere

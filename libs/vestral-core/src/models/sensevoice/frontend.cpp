#include "models/sensevoice/frontend.h"

#include <fmt/format.h>

#include <algorithm>

#include "audio_frontend/feature_normalization.h"

namespace vestral::models::sensevoice {

using audio_frontend::FeatureMatrix;

std::string fmt_sensevoice_frontend_error(const SenseVoiceFrontendError& e) {
    using Kind = SenseVoiceFrontendError::Kind;
    switch (e.kind) {
        case Kind::NonFiniteSample: return "sensevoice frontend requires finite 16 kHz mono f32 audio";
        case Kind::TooShort: return fmt::format("sensevoice frontend produced no fbank frames from {} samples", e.samples);
        case Kind::CmvnLength:
            return fmt::format("sensevoice cmvn vector '{}' has {} values, expected {} (LFR feature dim)", e.name, e.got,
                               e.expected);
        case Kind::FeatureShape:
            return fmt::format("sensevoice LFR features {}x{} do not match feature dim {}", e.rows, e.cols, e.dim);
    }
    return {};
}

std::expected<FeatureMatrix, SenseVoiceFrontendError> sensevoice_lfr_stack(std::span<const float> values, std::uint64_t width) {
    const std::uint64_t a = values.size();
    if (auto shape = audio_frontend::check_feature_shape(a, width)) return std::unexpected(*shape);
    if (a == 0) return std::unexpected(SenseVoiceFrontendError{.kind = SenseVoiceFrontendError::Kind::TooShort, .samples = 0});
    const auto frames = static_cast<std::int64_t>(a / width);
    const std::uint64_t rows = (a / width + LFR_STRIDE - 1) / LFR_STRIDE;
    FeatureMatrix out{std::vector<float>(rows * LFR_STACK * width), rows, LFR_STACK * width};
    constexpr auto lead = static_cast<std::int64_t>((LFR_STACK - 1) / 2);
    for (std::uint64_t i = 0; i < rows; ++i) {
        for (std::uint64_t j = 0; j < LFR_STACK; ++j) {
            auto s = std::clamp(static_cast<std::int64_t>(LFR_STRIDE * i + j) - lead, std::int64_t{0}, frames - 1);
            std::copy_n(values.begin() + s * static_cast<std::int64_t>(width), width,
                        out.values.begin() + static_cast<std::ptrdiff_t>((i * LFR_STACK + j) * width));
        }
    }
    return out;
}

std::expected<FeatureMatrix, SenseVoiceFrontendError> sensevoice_request_features(std::span<const float> samples,
                                                                                   std::span<const float> neg_mean,
                                                                                   std::span<const float> inv_stddev) {
    const auto fbank = audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_HAMMING_OPTIONS);
    auto frames = audio_frontend::compute_kaldi_fbank(fbank, samples);
    if (!frames) return std::unexpected(SenseVoiceFrontendError::from_fbank(frames.error()));
    auto rows = sensevoice_lfr_stack(frames->values, frames->width);
    if (!rows) return std::unexpected(rows.error());
    auto normalised = audio_frontend::apply_stored_cmvn(rows->values, rows->width, neg_mean, inv_stddev, "am.mvn.neg_mean", "am.mvn.inv_stddev");
    if (!normalised) return std::unexpected(normalised.error());
    return std::move(*rows);
}

}  // namespace vestral::models::sensevoice

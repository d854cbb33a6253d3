/*
 * Turns raw samples into the encoder's input rows and words the errors that this can raise. The
 * samples pass through the filterbank, the frame stacking and the stored normalisation in that
 * order, and one FirstFailure carries an error out in place of the rows.
 */
#include "models/sensevoice/frontend.h"

#include <fmt/format.h>

#include "common/first_failure.h"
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
    // Reached only by a kind outside the cases above; the text is then empty.
    return {};
}

std::expected<FeatureMatrix, SenseVoiceFrontendError> sensevoice_request_features(std::span<const float> samples,
                                                                                   std::span<const float> neg_mean,
                                                                                   std::span<const float> inv_stddev) {
    const auto fbank = audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_HAMMING_OPTIONS);
    FirstFailure<SenseVoiceFrontendError> run;
    const auto frames = run.take([&] { return audio_frontend::compute_family_fbank(fbank, samples); });
    auto rows = run.take([&] { return audio_frontend::stack_lfr_frames(frames.values, frames.width); });
    // Works on the stacked rows in place, hence the non-const rows above. It must follow the
    // stacking, since the two vectors hold one value per stacked column, not one per filterbank
    // bin.
    run.take([&] { return audio_frontend::apply_stored_cmvn(rows.values, rows.width, neg_mean, inv_stddev, "am.mvn.neg_mean", "am.mvn.inv_stddev"); });
    return std::move(run).result(std::move(rows));
}

}  // namespace vestral::models::sensevoice

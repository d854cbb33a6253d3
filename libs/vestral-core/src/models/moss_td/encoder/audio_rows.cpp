/*
 * Cuts the samples into back-to-back windows and appends each window's rows to one result, so the
 * encoder sees one window at a time whatever the length of the request. The row count is worked
 * out from the sample count first, and what the model returns must match it. A failure in any
 * window ends the request and drops the rows already made.
 */
#include "models/moss_td/encoder/audio_rows.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/first_failure.h"
#include "audio_frontend/whisper_log_mel.h"
#include "models/moss_td/encoder/audio_encoder.h"

namespace vestral::models::moss_td {

std::expected<MossTdAudioRows, MossTdEncoderError> run_moss_td_audio_rows(MossTdEncoderRuntime& runtime, std::span<const float> samples) {
    using MK = MossTdEncoderError::Kind;
    const std::uint64_t merge = runtime.metadata.adaptor.merge_size;
    const std::uint64_t stride = std::max<std::uint64_t>(1, merge * kMossTdSamplesPerFrame);
    MossTdAudioRows out;
    // The last window may be short: 500,000 samples give one of 480,000 and one of 20,000. No
    // samples give no windows and an empty result.
    for (std::uint64_t at = 0; at < samples.size(); at += kMossTdWindowSamples) {
        const std::span<const float> window = samples.subspan(at, std::min<std::uint64_t>(kMossTdWindowSamples, samples.size() - at));
        FirstFailure<MossTdEncoderError> run;
        const auto mel = run.take([&] { return audio_frontend::whisper_logmel_features(window, runtime.metadata.encoder.n_mels, kMossTdMelFrames); },
                                  [](const auto& e) { return MossTdEncoderError{MK::MelFrontend, {}, e.to_string()}; });
        // Rounds up so that a trailing part of a row still gets one: with a merge_size of 4 the
        // stride is 1,280, and 20,000 samples give 16 rows, or 64 frames to keep.
        const std::uint64_t rows = (window.size() + stride - 1) / stride;
        const std::uint64_t kept = std::min(runtime.metadata.encoder.max_source_positions, rows * merge);
        auto computed = run.take([&] { return run_moss_td_encoder_window(runtime, mel.data, kept); });
        if (auto ok = std::move(run).status(); !ok) return std::unexpected(std::move(ok.error()));
        const std::uint64_t width = runtime.metadata.llm.d_model;
        std::vector<float> merged = std::move(computed);
        if (!runtime.adaptor_graph) {
            auto host = run_moss_td_adaptor(runtime.adaptor, merged);
            if (!host) return std::unexpected(std::move(host.error()));
            merged = std::move(*host);
            if (const std::uint64_t made = merged.size() / width; made != kept / merge) {
                return std::unexpected(MossTdEncoderError{MK::Execution, {}, fmt::format("host adaptor token count {} != expected {}", made, kept / merge)});
            }
        }
        // Covers both adaptor paths, so a window whose kept frames were capped below rows * merge
        // cannot pass as complete.
        if (merged.size() != rows * width) {
            return std::unexpected(MossTdEncoderError{MK::Rows, {}, fmt::format("adaptor output length {} != expected {}", merged.size(), rows * width)});
        }
        out.values.insert(out.values.end(), merged.begin(), merged.end());
        out.rows += rows;
    }
    return out;
}

}  // namespace vestral::models::moss_td

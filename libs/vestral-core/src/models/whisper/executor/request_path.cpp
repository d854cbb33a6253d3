/*
 * Runs one window of audio through the whole model on the calling thread, with the prelude and
 * encoder graphs placed on the CPU. Each stage up to the encoder is a lambda handed to one
 * FirstFailure, so a stage can read the results of the earlier ones and the first error is the one
 * returned. The encoder session and the decoder belong to the caller.
 */
#include "models/whisper/executor/request_path.h"

#include "common/first_failure.h"
#include "models/whisper/encoder/encoder_prelude.h"
#include "models/whisper/frontend/mel_seam.h"

namespace vestral::models::whisper {

using ggml_runtime::GraphBackendKind;

std::expected<WhisperTranscript, WhisperExecutorError> run_whisper_request_path(
    const MaterializedWhisperRuntime& runtime, const audio::AudioBuffer& audio, WhisperEncoderSession& session,
    WhisperPersistentDecoder& decoder, const WhisperRequestOptions& options, WhisperEncoderOutput* encoder_out) {
    const WhisperTracer tracer = new_whisper_tracer();
    FirstFailure<WhisperExecutorError> run;
    const auto mel = run.then([&] { return run_traced_stage(tracer, "mel", [&] { return whisper_mel_feature_input(runtime.metadata, audio); }); });
    const auto spec = run.then([&] { return whisper_prelude_spec(runtime, mel); });
    const auto prelude = run.then([&] {
        return run_traced_stage(tracer, "prelude_run",
                                [&] { return whisper_encoder_prelude_graph(runtime.encoder, spec, mel, GraphBackendKind::Cpu); });
    });
    const auto plan = run.then([&] { return run_whisper_encoder_plan(tracer, runtime, prelude.projected_frames, prelude.hidden); });
    auto encoded = run.then([&] {
        return run_whisper_encoder_session(tracer, session,
                                           {runtime.metadata.encoder_head_count, runtime.encoder, plan, prelude.values, GraphBackendKind::Cpu});
    });
    // A failure up to the encoder returns here, before the decoder is used and with encoder_out
    // left as it was.
    if (!run) return run.failure();
    auto transcript = run_whisper_unified_runtime(tracer, runtime, decoder, encoded, options);
    // The move has to follow the decode, which reads encoded by reference. It happens even when
    // transcript holds an error.
    if (encoder_out != nullptr) *encoder_out = std::move(encoded);
    return transcript;
}

}  // namespace vestral::models::whisper

#include "models/whisper/executor/request_path.h"

#include "models/whisper/encoder/encoder_prelude.h"
#include "models/whisper/frontend/mel_seam.h"

namespace vestral::models::whisper {

std::expected<WhisperTranscript, WhisperExecutorError> run_whisper_request_path(
    const MaterializedWhisperRuntime& runtime, const audio::AudioBuffer& audio, WhisperEncoderSession& session,
    WhisperPersistentDecoder& decoder, const WhisperRequestOptions& options, WhisperEncoderOutput* encoder_out) {
    const WhisperTracer tracer = new_whisper_tracer();
    auto mel = run_traced_stage(tracer, "mel", [&] { return whisper_mel_feature_input(runtime.metadata, audio); });
    if (!mel) return std::unexpected(mel.error());
    auto spec = whisper_prelude_spec(runtime, *mel);
    if (!spec) return std::unexpected(spec.error());
    auto prelude = run_traced_stage(tracer, "prelude_run",
                                    [&] { return whisper_encoder_prelude_graph(runtime.encoder, *spec, *mel, 0); });
    if (!prelude) return std::unexpected(prelude.error());
    auto plan = run_whisper_encoder_plan(tracer, runtime, prelude->projected_frames, prelude->hidden);
    if (!plan) return std::unexpected(plan.error());
    auto encoded = run_whisper_encoder_session(
        tracer, session, {runtime.metadata.encoder_head_count, runtime.encoder, *plan, prelude->values, 0});
    if (!encoded) return std::unexpected(encoded.error());
    auto transcript = run_whisper_unified_runtime(tracer, runtime, decoder, *encoded, options);
    if (encoder_out != nullptr) *encoder_out = std::move(*encoded);
    return transcript;
}

}  // namespace vestral::models::whisper

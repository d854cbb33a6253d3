/*
 * Loads a Whisper pack into an object that can transcribe, and runs a request through its stages
 * in a fixed sequence. Loading goes from pack to materialized runtime to persistent decoder, and a
 * failure on the way returns before a model object exists. In a request, each stage consumes what
 * earlier ones produced, and the first error ends it. The encoder session and the decoder belong
 * to the model and are used again by its later requests.
 */
#include "models/whisper/loaded_model.h"

#include "ggml_runtime/runner_options.h"
#include "models/whisper/encoder_prelude.h"
#include "models/whisper/mel_seam.h"

namespace vestral::models::whisper {

std::expected<WhisperTranscript, WhisperExecutorError> run_whisper_request_path(
    const MaterializedWhisperRuntime& runtime, const audio::AudioBuffer& audio, WhisperEncoderSession& session,
    WhisperPersistentDecoder& decoder, const WhisperRequestOptions& options, WhisperEncoderOutput* encoder_out) {
    const WhisperTracer tracer = new_whisper_tracer();
    auto mel = run_traced_stage(tracer, "mel", [&] { return whisper_mel_feature_input(runtime.metadata, audio); });
    if (!mel) return std::unexpected(mel.error());
    const WhisperPreludeSpec spec = whisper_prelude_spec(runtime);
    auto prelude = run_traced_stage(tracer, "prelude_run",
                                    [&] { return whisper_encoder_prelude_graph(runtime.encoder, spec, *mel, 0); });
    if (!prelude) return std::unexpected(prelude.error());
    auto plan = run_whisper_encoder_plan(tracer, runtime, prelude->projected_frames, prelude->hidden);
    if (!plan) return std::unexpected(plan.error());
    auto encoded = run_whisper_encoder_session(
        tracer, session, {runtime.metadata.encoder_head_count, runtime.encoder, *plan, prelude->values, 0});
    if (!encoded) return std::unexpected(encoded.error());
    auto transcript = run_whisper_unified_runtime(tracer, runtime, decoder, *encoded, options);
    // Moved out after the decoder has used it and without looking at the transcript, so the caller
    // gets the encoder output even when decoding failed. Errors in earlier stages return above and
    // leave `encoder_out` untouched.
    if (encoder_out != nullptr) *encoder_out = std::move(*encoded);
    return transcript;
}

std::expected<std::unique_ptr<WhisperLoadedModel>, std::string> WhisperLoadedModel::load(
    const std::filesystem::path& pack) {
    auto loaded = load_whisper_pack(pack);
    if (!loaded) return std::unexpected(loaded.error());
    auto runtime = materialize_whisper_runtime(*loaded);
    if (!runtime) return std::unexpected(runtime.error().to_string());
    // The runtime gets its heap address before the decoder is built from its parts; handing over
    // the unique_ptr later does not move the object itself.
    auto owned = std::make_unique<MaterializedWhisperRuntime>(std::move(*runtime));
    auto decoder = WhisperPersistentDecoder::build(owned->binding.decoder, DecoderMaterializationSeam(owned->decoder),
                                                   owned->metadata.encoder_context_length,
                                                   ggml_runtime::whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu));
    if (!decoder) return std::unexpected(decoder.error().to_string());
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<WhisperLoadedModel>(new WhisperLoadedModel(std::move(owned), std::move(*decoder)));
}

std::expected<WhisperTranscript, WhisperExecutorError> WhisperLoadedModel::transcribe(
    const audio::AudioBuffer& audio, const WhisperRequestOptions& options) {
    return run_whisper_request_path(*runtime_, audio, session_, decoder_, options);
}

}  // namespace vestral::models::whisper

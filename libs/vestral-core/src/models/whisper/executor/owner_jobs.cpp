/*
 * Runs the encoder and the decode against state that an owner keeps between jobs. A decode first
 * makes sure a fitting decoder is in the owner's optional slot, then runs on it, releases its
 * transient working set and empties the slot unless the job retains it. The unified job encodes
 * first, points the decoder at the weights the encoder session loaded, verifies that both hold the
 * same ones, and only then decodes. Failures come back as values, and a failed stage keeps the
 * later ones from running.
 */
#include "models/whisper/executor/owner_jobs.h"

#include <algorithm>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "models/whisper/decoder/decoder_seam.h"

namespace vestral::models::whisper {

std::expected<WhisperEncoderOutput, WhisperExecutorError> run_whisper_encoder_job(const MaterializedWhisperRuntime& runtime,
                                                                                 WhisperEncoderSession& session,
                                                                                 const WhisperEncoderJob& job) {
    // The second flag is the inverse of the first here; the unified job passes false for it and
    // clears the session itself after the decode.
    return run_whisper_encoder_session(job.tracer, session,
                                       {runtime.metadata.encoder_head_count, runtime.encoder, job.plan, job.prelude, job.placement, job.pack_weights},
                                       {job.keep_session, !job.keep_session});
}

// The key records whether loaded f16 weights are used, but not which loaded weight set the decoder
// holds. Two jobs with different sets can therefore have equal keys, which is why the unified job
// compares the set itself.
WhisperDecoderReuseKey whisper_decoder_reuse_key(const MaterializedWhisperRuntime& runtime, const WhisperDecodeJob& job) {
    const std::uint64_t frames = runtime.metadata.encoder_context_length;
    return {job.graph_config, job.pack_weights.use_loaded_f16, job.options.planned_self_kv_rows, frames, runtime.metadata.decoder_context_length,
            whisper_decoder_dims(runtime.binding.decoder, frames)};
}

bool whisper_prompt_fits_decoder(const WhisperDecoderReuseKey& key, std::uint64_t prompt_length) {
    const std::uint64_t m = key.context_length;
    // Refusing here also keeps the subtraction below from wrapping, and guarantees room for at
    // least one generated token.
    if (prompt_length >= m) return false;
    // The final token is never fed back, hence the minus one. With a context of 448 and a prompt
    // of 440, room is left for 8 tokens; if the generation limit allows them all, 440 + 8 - 1 =
    // 447 rows are needed. Without a planned row count only the context length limits the prompt.
    const std::uint64_t last_position = prompt_length + std::min<std::uint64_t>(m - prompt_length, kWhisperMaxGeneratedTokens) - 1;
    return !key.planned_self_kv_rows || last_position <= *key.planned_self_kv_rows;
}

std::expected<void, WhisperExecutorError> ensure_whisper_decoder(const MaterializedWhisperRuntime& runtime,
                                                                 std::optional<RetainedWhisperDecoder>& retained,
                                                                 const WhisperDecodeJob& job) {
    WhisperDecoderReuseKey key = whisper_decoder_reuse_key(runtime, job);
    // An equal key is not enough, because the prompt is not part of it and its length can differ
    // from one request to the next.
    if (retained && retained->key == key) {
        // A prompt that cannot be built fails later in the run; rebuilding would not help it.
        auto prompt = resolve_whisper_request_prompt(runtime.metadata, runtime.tokenizer, job.options);
        if (!prompt || whisper_prompt_fits_decoder(key, prompt->size())) {
            // Reuse is traced under the same stage name as a build, so the stage shows up in the
            // trace either way.
            emit_whisper_trace_line(job.tracer, "decoder_persistent_cache_static", "detail", "reused");
            return {};
        }
    }
    auto built = run_traced_stage(job.tracer, "decoder_persistent_cache_static", [&] {
        return WhisperPersistentDecoder::build(runtime.binding.decoder, DecoderMaterializationSeam(runtime.decoder),
                                               runtime.metadata.encoder_context_length, job.graph_config, job.pack_weights);
    });
    // The new decoder already exists when the old one is dropped, so during a replacement both are
    // held in memory for a moment.
    return and_then(transform_error(std::move(built), &decoder_graph_error_to_executor_error),
                    [&](WhisperPersistentDecoder decoder) -> std::expected<void, WhisperExecutorError> {
                        retained.reset();
                        retained.emplace(RetainedWhisperDecoder{std::move(key), std::move(decoder)});
                        return {};
                    });
}

std::expected<WhisperTranscript, WhisperExecutorError> execute_whisper_job(const MaterializedWhisperRuntime& runtime,
                                                                          std::optional<RetainedWhisperDecoder>& retained,
                                                                          const WhisperEncoderOutput& encoded,
                                                                          const WhisperDecodeJob& job) {
    return and_then(ensure_whisper_decoder(runtime, retained, job), [&] {
        auto transcript = run_whisper_unified_runtime(job.tracer, runtime, retained->decoder, encoded, job.options);
        // A failed release leaves the transcript as it is.
        (void)retained->decoder.release_transient_working_set();
        // This also applies when the decode failed, and it drops a decoder that an earlier job had
        // retained. With retain set, a failed decode leaves the decoder in place.
        if (!job.retain) retained.reset();
        return transcript;
    });
}

std::expected<void, WhisperExecutorError> check_whisper_loaded_weights_coalesced(const ggml_runtime::LoadedWeightSet* encoder,
                                                                                 const WhisperPersistentDecoder& decoder) {
    // Without loaded encoder weights there is nothing to share, so any decoder passes.
    if (encoder == nullptr) return {};
    const ggml_runtime::LoadedWeightSet* held = decoder.loaded_weights();
    FirstFailure<WhisperExecutorError> check;
    auto refuse_if = [&](bool failed, const char* why) {
        check.refuse_if(failed, [&] { return WhisperExecutorError::of(WhisperExecutorError::Kind::RuntimeOwnership, std::string(kUnifiedRole), why); });
    };
    refuse_if(held == nullptr, "unified Whisper decoder did not retain a loaded pack binding");
    // A missing set is recorded above without returning, so the lines from here on must still cope
    // with a null one. Two sets that both have no buffer count as equal.
    ggml_backend_buffer_t a = encoder->storage().buffer(), b = held ? held->storage().buffer() : nullptr;
    refuse_if(held != nullptr && (a != b || (a != nullptr && ggml_backend_buffer_get_base(a) != ggml_backend_buffer_get_base(b))),
              "unified Whisper encoder and decoder did not coalesce their pack-wide loaded-weight binding");
    return check.status();
}

std::expected<WhisperTranscript, WhisperExecutorError> run_whisper_unified_job(WhisperUnifiedOwnerState& state,
                                                                              const WhisperEncoderJob& encoder,
                                                                              const WhisperDecodeJob& decode) {
    const MaterializedWhisperRuntime& runtime = *state.prepared->state.runtime;
    // The session has to be tested before the encoder runs, since that run may fill it.
    if (!state.session.state) state.decoder.reset();
    auto encoded = run_whisper_encoder_session(
        encoder.tracer, state.session,
        {runtime.metadata.encoder_head_count, runtime.encoder, encoder.plan, encoder.prelude, encoder.placement,
         encoder.pack_weights},
        {encoder.keep_session, false});
    if (!encoded) return std::unexpected(encoded.error());
    // The decoder holds the loaded weights the encoder session holds: one it retained with
    // others is rebuilt.
    WhisperDecodeJob coalesced = decode;
    const auto& session = state.session.state;
    // This replaces whatever set the caller put in the job. It is null when the session has no
    // resident weights, and then neither the comparison below nor the coalescing check applies.
    coalesced.pack_weights.loaded = session && session->resident ? session->resident->loaded : nullptr;
    if (coalesced.pack_weights.loaded && state.decoder && state.decoder->decoder.loaded_weights() != coalesced.pack_weights.loaded.get()) {
        state.decoder.reset();
    }
    // The check dereferences the decoder, so it may run only after the step that ensures one has
    // succeeded. The same job goes to the decode below, which looks up the decoder again by the
    // same key.
    FirstFailure<WhisperExecutorError> bound;
    bound.then([&] { return ensure_whisper_decoder(runtime, state.decoder, coalesced); });
    bound.then([&] { return check_whisper_loaded_weights_coalesced(coalesced.pack_weights.loaded.get(), state.decoder->decoder); });
    if (!bound) return bound.failure();
    auto transcript = execute_whisper_job(runtime, state.decoder, *encoded, coalesced);
    // The session goes even when the decode failed. The next job then finds it empty and drops the
    // decoder too, so a retained decoder is reused here only alongside a kept session.
    if (!encoder.keep_session) state.session.state.reset();
    return transcript;
}

}  // namespace vestral::models::whisper

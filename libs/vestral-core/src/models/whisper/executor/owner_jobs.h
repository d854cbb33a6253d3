#pragma once
// The jobs that run on Whisper owners' actors: the encoder on an owner's encoder session, the
// decode on an owner's retained decoder (built by the first job that needs it), and both in turn
// on a unified owner. What a job builds stays with the owner only when the job asks to keep it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "ggml_runtime/cpu_graph.h"
#include "models/whisper/encoder/encoder_plan.h"
#include "models/whisper/encoder/encoder_session.h"
#include "models/whisper/executor/owners.h"
#include "models/whisper/executor/unified_run.h"

namespace vestral::models::whisper {

struct WhisperEncoderJob {
    WhisperTracer tracer;
    const WhisperEncoderPlan& plan;
    std::span<const float> prelude;  // the prelude's output, frames x hidden
    ggml_runtime::GraphBackendKind placement = ggml_runtime::GraphBackendKind::Cpu;
    bool keep_session = false;
    WhisperPackWeights pack_weights;  // what an encoder session built by this job may borrow
};

struct WhisperDecodeJob {
    WhisperTracer tracer;
    const WhisperRequestOptions& options;
    ggml_runtime::GraphRunnerOptions graph_config;
    bool retain = false;  // the decoder stays with the owner for its next job
    WhisperPackWeights pack_weights;  // what a decoder built by this job may borrow
};

std::expected<WhisperEncoderOutput, WhisperExecutorError> run_whisper_encoder_job(const MaterializedWhisperRuntime& runtime,
                                                                                 WhisperEncoderSession& session,
                                                                                 const WhisperEncoderJob& job);

WhisperDecoderReuseKey whisper_decoder_reuse_key(const MaterializedWhisperRuntime& runtime, const WhisperDecodeJob& job);

// A prompt of `prompt_length` ids leaves room for the whole greedy schedule in the planned rows.
bool whisper_prompt_fits_decoder(const WhisperDecoderReuseKey& key, std::uint64_t prompt_length);

// Keeps the owner's decoder when it was built for the job's key and the job's prompt fits it;
// otherwise builds one (the decoder's statics, traced as their own stage) and only then drops
// the old one, which a failed build leaves in place.
std::expected<void, WhisperExecutorError> ensure_whisper_decoder(const MaterializedWhisperRuntime& runtime,
                                                                 std::optional<RetainedWhisperDecoder>& retained,
                                                                 const WhisperDecodeJob& job);

std::expected<WhisperTranscript, WhisperExecutorError> execute_whisper_job(const MaterializedWhisperRuntime& runtime,
                                                                          std::optional<RetainedWhisperDecoder>& retained,
                                                                          const WhisperEncoderOutput& encoded,
                                                                          const WhisperDecodeJob& job);

// With the encoder's loaded pack weights, the decoder must hold the same ones (one buffer, one base).
std::expected<void, WhisperExecutorError> check_whisper_loaded_weights_coalesced(const ggml_runtime::LoadedWeightSet* encoder,
                                                                                 const WhisperPersistentDecoder& decoder);

// A fresh encoder session empties the retained decoder first: the two are rebuilt together, and
// the decoder takes the session's loaded pack weights.
std::expected<WhisperTranscript, WhisperExecutorError> run_whisper_unified_job(WhisperUnifiedOwnerState& state,
                                                                              const WhisperEncoderJob& encoder,
                                                                              const WhisperDecodeJob& decode);

}  // namespace vestral::models::whisper

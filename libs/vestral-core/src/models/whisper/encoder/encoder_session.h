#pragma once
// An actor's encoder session: a graph runner with the encoder weights resident on its backend
// (unless residency is switched off), kept between requests of the same shape and configuration,
// and the traced encoder run on it.
#include <cstdint>
#include <expected>
#include <optional>

#include "models/whisper/encoder/encoder_graph.h"
#include "models/whisper/runtime/trace.h"

namespace vestral::models::whisper {

// VESTRAL_WHISPER_GGML_RESIDENT_ENCODER_WEIGHTS, trimmed: "0", "no", "off", "false" or "FALSE" turn
// residency off; anything else, or unset, leaves it on.
bool whisper_resident_encoder_weights_enabled();

// Linear weights the pack's loaded weights hold in their stored form are used in place:
// quantized ones always, f16 ones only with `use_loaded_f16`.
std::expected<ResidentEncoderWeights, WhisperExecutorError> build_resident_encoder_weights(
    ggml_runtime::GgmlGraphRunner& runner, const MaterializedWhisperEncoder& weights, const WhisperEncoderPlan& plan,
    WhisperPackWeights pack_weights = {});

struct WhisperEncoderSession {
    struct State {
        ggml_runtime::GraphRunnerOptions options;
        ggml_runtime::GgmlGraphRunner runner;
        std::optional<ResidentEncoderWeights> resident;  // declared after the runner: goes first
        std::uint64_t layers = 0;
        std::uint64_t hidden = 0;
        bool use_loaded_f16 = false;
    };
    std::optional<State> state;
};

// Backend bytes a kept session holds: its resident weight copies and the runner's idle step buffer.
std::uint64_t whisper_encoder_session_bytes(const WhisperEncoderSession& session);

struct WhisperEncoderSessionRun {
    bool keep_session = true;
    bool teardown_after_run = false;
};

std::expected<WhisperEncoderOutput, WhisperExecutorError> run_whisper_encoder_session(
    const WhisperTracer& tracer, WhisperEncoderSession& session, const WhisperEncoderGraphRequest& request,
    const WhisperEncoderSessionRun& run = {});

}  // namespace vestral::models::whisper

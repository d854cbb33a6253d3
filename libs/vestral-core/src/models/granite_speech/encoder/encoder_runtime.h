#pragma once
// The Granite Speech encoder's long-lived state on one graph runner: the pack's weights on the
// runner's backend, and each conformer layer's batch norm folded once into a scale and a shift
// vector in a static arena. The encoder's error is shared by the build, the block and the run.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/granite_speech/audio_graph_runtime.h"
#include "models/granite_speech/import/pack_metadata.h"
#include "packs/runtime_source.h"

namespace vestral::models::granite_speech {

using GraniteSpeechEncoderError = GraniteAudioGraphError<GraniteEncoderGraph>;

// One layer's folded batch norm: f32 [I] tensors in the runtime's arena.
struct GraniteBatchNormPair {
    ggml_tensor* scale;
    ggml_tensor* shift;
};

struct GraniteSpeechEncoderRuntime {
    // Declared before the runner: the runner's contexts go first on teardown, then the weights and arena.
    std::optional<ggml_runtime::StaticTensorArena> arena;
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    std::vector<GraniteBatchNormPair> batch_norms;
};

std::expected<std::unique_ptr<GraniteSpeechEncoderRuntime>, GraniteSpeechEncoderError> build_granite_speech_encoder_runtime(
    const ggml_runtime::RuntimeSource& source, const GraniteSpeechEncoderMetadata& metadata, ggml_runtime::GraphBackendKind placement);

struct GraniteEncoderQuote {
    std::uint64_t construction_peak_bytes, retained_handle_bytes;
};
// Host bytes of the build: the folded vectors with one layer's raw parameters, the upload list and
// the handle pairs; the error is the overflowing term's text.
std::expected<GraniteEncoderQuote, std::string> quote_granite_encoder_handles(const GraniteSpeechEncoderMetadata& metadata);

}  // namespace vestral::models::granite_speech

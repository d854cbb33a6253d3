#pragma once
// The Granite Speech Q-Former projector's long-lived state on one graph runner: the pack's weights
// on the runner's backend and the learned queries uploaded once as f32 [H, nq]. Also the
// projector's error, shared by the build and the run.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "models/granite_speech/audio_graph_runtime.h"
#include "models/granite_speech/import/pack_metadata.h"
#include "packs/runtime_source.h"

namespace vestral::models::granite_speech {

using GraniteSpeechProjectorError = GraniteAudioGraphError<GraniteProjectorGraph>;

struct GraniteSpeechProjectorRuntime {
    // Declared before the runner: the runner's contexts go first on teardown, then the weights and arena.
    std::optional<ggml_runtime::StaticTensorArena> arena;
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    ggml_tensor* query = nullptr;  // f32 [H, nq]
};

std::expected<std::unique_ptr<GraniteSpeechProjectorRuntime>, GraniteSpeechProjectorError> build_granite_projector_runtime(
    const ggml_runtime::RuntimeSource& source, const GraniteSpeechProjectorMetadata& metadata, ggml_runtime::GraphBackendKind placement);

// (construction peak, retained) host bytes: the f32 host copy of the queries lives only during the build.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> quote_granite_projector_query(const GraniteSpeechProjectorMetadata& metadata);

}  // namespace vestral::models::granite_speech

#pragma once
// The Cohere encoder's weights placed once on one graph runner: every projection matrix and every
// vector and kernel the pack holds in the graph's type is taken in place from the loaded weights,
// leaving only the folded convolutions and the values the pack does not hold to one static arena.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/cohere/encoder_error.h"
#include "models/cohere/encoder_weights.h"
#include "nn/conformer.h"
#include "packs/runtime_source.h"

namespace vestral::models::cohere {

struct CohereSubsamplingTensors {
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;
};

struct CohereEncoderRuntime {
    CohereHyperparameters hparams;
    // Declared before the runner: the runner's contexts go first on teardown, then the loaded
    // weights, then the arena.
    std::optional<ggml_runtime::StaticTensorArena> arena;
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    std::array<CohereSubsamplingTensors, 5> pre_conv{};  // convolutions 0, 2, 3, 5, 6
    ggml_tensor* pre_out_weight = nullptr;
    ggml_tensor* pre_out_bias = nullptr;
    ggml_tensor* proj_weight = nullptr;
    ggml_tensor* proj_bias = nullptr;
    std::vector<nn::ConformerBlockWeights> layers;
    ggml_tensor* inverse_timescales = nullptr;  // f32 [1, d/2]
};

// The runner takes `options` as they are.
std::expected<std::unique_ptr<CohereEncoderRuntime>, CohereEncoderError> build_cohere_encoder_runtime(
    const CohereEncoderWeights& weights, const CohereHyperparameters& h, const ggml_runtime::RuntimeSource& source, const ggml_runtime::GraphRunnerOptions& options);
// The same with the encoder's options for `placement`.
std::expected<std::unique_ptr<CohereEncoderRuntime>, CohereEncoderError> build_cohere_encoder_runtime(
    const CohereEncoderWeights& weights, const CohereHyperparameters& h, const ggml_runtime::RuntimeSource& source, ggml_runtime::GraphBackendKind placement);

}  // namespace vestral::models::cohere

#pragma once
// The SAN-M encoder side of a FunASR-Nano runtime: a graph runner sized for the whole stack, the
// pack's loaded weights (the four projections of every layer used where they lie) and one static
// arena with the norms and biases in f32 and the FSMN kernels in f16.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/graph_stage_error.h"
#include "models/funasr_nano/import/runtime_contract.h"
#include "nn/sanm.h"
#include "packs/gguf_tensor_data.h"
#include "packs/runtime_source.h"

namespace vestral::models::funasr_nano {

using FunasrNanoEncoderGeometry = FunasrNanoEncoderMetadata;

using FunasrNanoEncoderError = ggml_runtime::GraphStageError<"funasr-nano encoder">;
std::string fmt_funasr_nano_encoder_error(const FunasrNanoEncoderError& error);

struct FunasrNanoEncoderRuntime {
    FunasrNanoEncoderGeometry geometry;
    // Declared before the runner so the runner's contexts go first on teardown.
    std::optional<ggml_runtime::StaticTensorArena> arena;
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    nn::SanmEncoderWeights sanm;
};

// The runner takes `options` with room for the whole stack.
std::expected<std::unique_ptr<FunasrNanoEncoderRuntime>, FunasrNanoEncoderError> build_funasr_nano_encoder_runtime(
    const ggml_runtime::RuntimeSource& source, const FunasrNanoEncoderGeometry& geometry, ggml_runtime::GraphRunnerOptions options);
// The same from the stage's options for `placement`.
std::expected<std::unique_ptr<FunasrNanoEncoderRuntime>, FunasrNanoEncoderError> build_funasr_nano_encoder_runtime(
    const ggml_runtime::RuntimeSource& source, const FunasrNanoEncoderGeometry& geometry, ggml_runtime::GraphBackendKind placement);

}  // namespace vestral::models::funasr_nano

#pragma once
// The adaptor between the SAN-M encoder and the language model: linear, ReLU, linear to llm_dim,
// then pre-norm transformer blocks (ReLU FFN narrowing llm_dim by 4) over every frame with an
// all-zero mask; its weights are bound from the pack's loaded weights, never copied.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/funasr_nano/import/runtime_contract.h"
#include "nn/transformer.h"
#include "packs/runtime_source.h"

namespace vestral::models::funasr_nano {

struct FunasrNanoAdapterError {
    enum class Kind : std::uint8_t { GraphStage, MissingTensor, NotInContract, EncoderRowsShape, GraphExecution, NonFinite, ShapeOverflow };
    Kind kind;
    std::string text;  // stage label, tensor name or graph-layer error text
    ggml_runtime::GgmlCpuGraphError graph{};
    std::uint64_t frames = 0, width = 0, values = 0;
    std::string to_string() const;
    // A graph step's refusal (GraphStage) and a failed run (GraphExecution).
    static FunasrNanoAdapterError graph_build(const char* label, ggml_runtime::GgmlCpuGraphError e);
    static FunasrNanoAdapterError graph_execution(std::string text);
};

struct FunasrNanoAdapterRuntime {
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    ggml_tensor *linear1_weight = nullptr, *linear1_bias = nullptr, *linear2_weight = nullptr, *linear2_bias = nullptr;
    std::vector<nn::TransformerBlockWeights> blocks;
    FunasrNanoAdaptorMetadata metadata;
};

// The runner takes `options` as they are.
std::expected<std::unique_ptr<FunasrNanoAdapterRuntime>, FunasrNanoAdapterError> funasr_adaptor_weights(
    const ggml_runtime::RuntimeSource& source, const FunasrNanoAdaptorMetadata& metadata, const ggml_runtime::GraphRunnerOptions& options);
// The same with the stage's options for `placement`.
std::expected<std::unique_ptr<FunasrNanoAdapterRuntime>, FunasrNanoAdapterError> funasr_adaptor_weights(
    const ggml_runtime::RuntimeSource& source, const FunasrNanoAdaptorMetadata& metadata, ggml_runtime::GraphBackendKind placement);

struct FunasrNanoAdapterOutput {
    std::vector<float> values;  // rows × llm_dim
    std::uint64_t rows = 0;
};

// `values` holds `frames` rows of `width` encoder values.
std::expected<FunasrNanoAdapterOutput, FunasrNanoAdapterError> run_funasr_nano_adapter_graph(FunasrNanoAdapterRuntime& runtime,
                                                                                          std::span<const float> values, std::uint64_t frames,
                                                                                          std::uint64_t width);

}  // namespace vestral::models::funasr_nano

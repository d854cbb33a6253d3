#pragma once
// The speech adapter between the conformer encoder and the language model: every k consecutive
// encoder frames read as one stacked row (a reshape of the uploaded rows, the trailing frames
// short of k dropped), then linear1, ReLU and linear2 into the decoder's width.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "packs/runtime_source.h"

namespace vestral::models::firered_llm {

struct FireRedLlmAdapterError {
    enum class Kind : std::uint8_t { RuntimeFailed, MissingTensor, EncoderRowsShape, ZeroOutputFrames, GraphExecution, NonFinite, ShapeOverflow };
    Kind kind;
    std::string stage;  // RuntimeFailed
    std::string text;   // RuntimeFailed, GraphExecution: the graph error's text; MissingTensor: the name
    std::uint64_t a = 0, b = 0, c = 0;  // the numbers of the shape kinds, in their text's order
    static FireRedLlmAdapterError graph_build(std::string stage, const ggml_runtime::GgmlCpuGraphError& error);  // RuntimeFailed
    static FireRedLlmAdapterError graph_execution(std::string text);
    std::string to_string() const;
};

struct FireRedLlmAdapterRuntime {
    // The runner's contexts go before the weights they view.
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    ggml_tensor *linear1_weight = nullptr, *linear1_bias = nullptr, *linear2_weight = nullptr, *linear2_bias = nullptr;
};

// The adapter's runner options for `placement`, which the unified lane's check reads as well.
ggml_runtime::GraphRunnerOptions firered_llm_adapter_runner_options(ggml_runtime::GraphBackendKind placement);

// The runner takes `options` as they are.
std::expected<std::unique_ptr<FireRedLlmAdapterRuntime>, FireRedLlmAdapterError> build_firered_llm_adapter_runtime(
    const ggml_runtime::RuntimeSource& source, const ggml_runtime::GraphRunnerOptions& options);
// The same with the adapter's options for `placement`.
std::expected<std::unique_ptr<FireRedLlmAdapterRuntime>, FireRedLlmAdapterError> build_firered_llm_adapter_runtime(
    const ggml_runtime::RuntimeSource& source, ggml_runtime::GraphBackendKind placement);

struct FireRedLlmAdapterOutput {
    std::vector<float> values;  // out_frames × llm_dim, row-major
    std::uint64_t out_frames = 0;
};

// `rows` holds frame_count × d_model encoder values; a rate of 0 counts as 1.
std::expected<FireRedLlmAdapterOutput, FireRedLlmAdapterError> run_firered_llm_adapter_graph(FireRedLlmAdapterRuntime& runtime, std::span<const float> rows,
                                                                                          std::uint64_t frame_count, std::uint64_t d_model,
                                                                                          std::uint64_t downsample_rate, std::uint64_t llm_dim);

}  // namespace vestral::models::firered_llm

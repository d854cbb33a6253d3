#pragma once
// The device side of a Parakeet prepared runtime: a graph runner sized for the whole encoder, the
// pack's loaded weights (the large matrices are bound from them by name, never copied from the
// host) and one static arena holding every tensor whose values come from the host records.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "execution/loaded_weight_set.h"
#include "models/fastconformer/encoder_error.h"
#include "models/fastconformer/weights.h"
#include "nn/conformer.h"
#include "packs/runtime_source.h"

namespace vestral::models::fastconformer {

// What the graph reads of a variant's checked configuration.
struct FastConformerEncoderConfig {
    ParakeetVariant variant = ParakeetVariant::Ctc;
    std::uint64_t n_mels = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t n_heads = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t conv_kernel = 0;
    std::uint64_t subsampling_channels = 0;
    std::uint64_t output_width = 0;  // vocab_size (CTC) or joint_hidden (TDT)
    bool scale_input = true;         // CTC always
};

// A layer's tensors in the graph: matrices bound, the rest in the arena.
using FastConformerLayerTensors = nn::ConformerBlockWeights;

struct FastConformerEncoderRuntime {
    FastConformerEncoderConfig config;
    // Declared before the runner: the runner's contexts go first on teardown, then the loaded
    // weights, then the arena.
    std::optional<ggml_runtime::StaticTensorArena> arena;
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    std::array<ggml_tensor*, 10> subsampling{};  // kernel and bias of stages 0, 2, 3, 5, 6
    ggml_tensor* sub_linear_weight = nullptr;
    ggml_tensor* sub_linear_bias = nullptr;
    std::uint64_t stored_channels = 0;
    std::vector<FastConformerLayerTensors> layers;
    ggml_tensor* inverse_frequencies = nullptr;
    ggml_tensor* head_weight = nullptr;
    ggml_tensor* head_bias = nullptr;
};

std::expected<std::unique_ptr<FastConformerEncoderRuntime>, FastConformerEncoderError> build_fastconformer_encoder_runtime(
    const FastConformerEncoderWeights& weights, const FastConformerEncoderConfig& config, const ggml_runtime::RuntimeSource& source,
    bool accelerated);

}  // namespace vestral::models::fastconformer

#pragma once
// The decoder half of a Cohere runtime on one graph runner: every decoder weight and both KV caches
// placed once in a static arena, the adopted decoder-state plan, the reusable one-token graph and
// the count of self-attention positions already cached for the current utterance.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "packs/runtime_source.h"
#include "ggml_runtime/graph_lifecycle.h"
#include "models/cohere/decoder_graph_error.h"
#include "models/cohere/decoder_weights.h"
#include "models/cohere/runner_options.h"
#include "nn/decoder.h"
#include "nn/one_token_step.h"
#include "registry/encoder_decoder_axes.h"

namespace vestral::models::cohere {

using CohereDecoderPlan = registry::EncoderDecoderKvAxes;

// Self planes f16 [head_dim, P, H(, n_seq)]; cross planes f32 [d, R(, n_seq)], the first F rows read.
struct CohereSelfKvCache {
    ggml_tensor* key = nullptr;
    ggml_tensor* value = nullptr;
    std::uint64_t positions = 0;
};

struct CohereCrossKvCache {
    ggml_tensor* key = nullptr;
    ggml_tensor* value = nullptr;
    std::uint64_t logical_frames = 0, resident_frames = 0, hidden = 0;
};

// The cross K and V projections fill the cross cache only; the layer step reads the other 22.
struct CohereDecoderLayerTensors {
    nn::DecoderLayerWeights layer{};
    ggml_tensor* cross_k_weight = nullptr;
    ggml_tensor* cross_k_bias = nullptr;
    ggml_tensor* cross_v_weight = nullptr;
    ggml_tensor* cross_v_bias = nullptr;
};

struct CohereDecoderArena {
    ggml_tensor* emb = nullptr;  // [d, V]
    ggml_tensor* pos = nullptr;  // [d, positions]
    ggml_tensor* emb_ln_weight = nullptr;
    ggml_tensor* emb_ln_bias = nullptr;
    ggml_tensor* out_ln_weight = nullptr;
    ggml_tensor* out_ln_bias = nullptr;
    ggml_tensor* head = nullptr;  // [d, V]
    ggml_tensor* head_bias = nullptr;
    std::vector<CohereDecoderLayerTensors> layers;
    std::vector<CohereCrossKvCache> cross;
    std::vector<CohereSelfKvCache> self;
};

struct CohereDecoderRuntime {
    CohereHyperparameters hparams;
    CohereDecoderPlan plan;
    std::uint64_t cross_resident_capacity = 0;
    std::uint64_t cached_self_tokens = 0;
    std::uint64_t n_seq = 1;
    bool device_top1 = false;
    bool reusable_enabled = true;
    std::optional<ggml_runtime::GraphLifecycleEvidence> last_step_evidence;
    // Declared first, so torn down last: the reusable graph and the arena go before their runner.
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;  // the pack's weights, when bound from it
    std::optional<ggml_runtime::StaticTensorArena> storage;
    CohereDecoderArena arena;
    // The one-token graph of the runtime's sequences, marked with the cross frame count it reads.
    std::optional<nn::OneTokenStep> reusable;
};

struct CohereDecoderBuild {
    CohereDecoderPlan plan;
    std::uint64_t cross_hidden = 0;
    ggml_runtime::GraphRunnerOptions options = cohere_runner_options_a(ggml_runtime::GraphBackendKind::Cpu, false);  // taken as they are
    std::uint64_t n_seq = 1;
    bool reusable_graph = true;
    // With a pack, its weights are bound in place from a loaded weight context instead of copied.
    const ggml_runtime::RuntimeSource* weight_source = nullptr;
};

std::expected<std::unique_ptr<CohereDecoderRuntime>, CohereDecoderGraphError> build_cohere_decoder_runtime(
    const CohereDecoderWeights& weights, const CohereHyperparameters& h, const CohereDecoderBuild& build);

// Adopts `plan` when it keeps the resident spans; other logical spans drop the reusable graph.
std::expected<void, CohereDecoderGraphError> check_cohere_decoder_resident_capacity(CohereDecoderRuntime& runtime,
                                                                                   const CohereDecoderPlan& plan);

std::expected<void, CohereDecoderGraphError> check_cohere_cross_cache_shape(std::uint64_t hidden, std::uint64_t frames,
                                                                           const CohereHyperparameters& h, std::uint64_t layers);

// Places the weights (bound by name from `loaded` when given; else stored bytes where the pack's
// layout is the graph's, f32 otherwise) and zeroed caches.
std::expected<CohereDecoderArena, CohereDecoderGraphError> build_cohere_decoder_state_arena(
    ggml_runtime::StaticTensorArena& arena, const ggml_runtime::LoadedWeightSet* loaded, const CohereDecoderWeights& weights, const CohereHyperparameters& h,
    std::uint64_t hidden, std::uint64_t self_positions, std::uint64_t cross_frames, std::uint64_t n_seq);

}  // namespace vestral::models::cohere

#pragma once
// A DiariZen segmentation network on one graph runner for the length of a call: its weights copied
// from the host set into a static arena, on the calling thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "models/diarizen_segmentation/runtime/weights.h"
#include "nn/conformer.h"
#include "nn/wav2vec2.h"
#include "speaker_packs/pack_weight_arena.h"

namespace vestral::models::diarizen_segmentation {

struct WavLmLayerTensors {
    nn::Wav2Vec2LayerWeights layer{};  // no query projection where attention was pruned
    ggml_tensor *gate_weight = nullptr, *gate_bias = nullptr, *gate_const = nullptr;  // [head_dim, 2], [2], [1, total heads]
    std::vector<std::int32_t> heads;  // the kept heads, in the projections' order
};

struct DiariZenRuntime : speaker_packs::PackArenaRuntime {
    const DiariZenWeights* weights = nullptr;
    std::vector<nn::Wav2Vec2ExtractorLayer> extractor;
    ggml_tensor *dummy_weight = nullptr, *projection_norm_w = nullptr, *projection_norm_b = nullptr;
    ggml_tensor *projection_w = nullptr, *projection_b = nullptr;
    nn::Wav2Vec2PositionalConv positional;
    std::vector<WavLmLayerTensors> layers;
    std::vector<float> layer_weights;  // the weighted sum's, one per hidden state
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr, *lnorm_w = nullptr, *lnorm_b = nullptr;
    std::vector<nn::ConformerBlockWeights> conformer;
    ggml_tensor *classifier_w = nullptr, *classifier_b = nullptr;
    ggml_tensor *one = nullptr, *two = nullptr;  // [1] constants of the gate
    std::uint64_t working_bytes = 0;             // the last call's graph storage, within the call quote
};

// `weights` must outlive the runtime.
std::expected<std::unique_ptr<DiariZenRuntime>, std::string> build_diarizen_runtime(const DiariZenWeights& weights);

}  // namespace vestral::models::diarizen_segmentation

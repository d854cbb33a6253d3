#pragma once
// A DiariZen segmentation pack's weights as the runtime takes them, read and checked once and kept
// in the "vestral-diarizen-owner" host cache: the pack's tensors in f32 under their pack names, the
// WavLM configuration and window of its metadata, and what is folded ahead of the graph (each
// layer's relative-position gate summed to its two halves, each conformer's batch norm folded into
// its depthwise convolution).
#include <cstdint>
#include <expected>
#include <vector>

#include "packs/runtime_source.h"
#include "speaker_packs/diarizen_pack_check.h"
#include "speaker_packs/embedder_weights.h"

namespace vestral::models::diarizen_segmentation {

// The two halves of a gate: weight [2, head_dim] (outermost first) and bias [2].
struct FoldedGate {
    std::vector<float> weight, bias;
};

// A depthwise convolution with its batch norm folded in: weight [width, kernel], bias [width].
struct FoldedDepthwise {
    std::vector<float> weight, bias;
};

struct DiariZenWeights {
    speaker_packs::WavLmConfig config;
    speaker_packs::DiariZenHeadGeometry head;
    std::uint64_t window_samples = 0;
    speaker_packs::EmbedderWeights tensors;
    std::vector<FoldedGate> gates;            // one per transformer layer (empty where attention was pruned)
    std::vector<FoldedDepthwise> depthwise;  // one per conformer layer

    std::uint64_t frames() const;
    // Host bytes the weights hold.
    std::uint64_t bytes() const;
};

// From tensors under pack names (the tests' checkpoints) for a configuration and window.
std::expected<DiariZenWeights, speaker_packs::DiariZenError> prepare_diarizen_weights(speaker_packs::EmbedderWeights tensors,
                                                                                       speaker_packs::WavLmConfig config,
                                                                                       std::uint64_t window_samples);
// From a pack: its metadata's configuration and window, then its tensors, checked against them.
std::expected<DiariZenWeights, speaker_packs::DiariZenError> read_diarizen_weights(const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::diarizen_segmentation

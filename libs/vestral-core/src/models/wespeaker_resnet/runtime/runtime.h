#pragma once
// A WeSpeaker ResNet on one graph runner: every batch norm folded into its convolution on the
// host, and the folded kernels, biases and the embedding layer copied once into a static arena.
// Built and used on one owner thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "models/wespeaker_resnet/import/tensor_table.h"
#include "nn/resnet2d.h"
#include "speaker_packs/pack_weight_arena.h"

namespace vestral::models::wespeaker_resnet {

struct WespeakerRuntime : speaker_packs::PackArenaRuntime {
    WespeakerGeometry geometry;
    ggml_tensor *stem_kernel = nullptr, *stem_bias = nullptr;
    std::vector<nn::BasicBlock2dWeights> blocks;  // stage by stage
    ggml_tensor *head_weight = nullptr, *head_bias = nullptr;
};

// The weights must have passed check_wespeaker_tensors with this geometry.
std::expected<std::unique_ptr<WespeakerRuntime>, std::string> build_wespeaker_runtime(const speaker_packs::EmbedderWeights& weights,
                                                                                      const WespeakerGeometry& geometry);

}  // namespace vestral::models::wespeaker_resnet

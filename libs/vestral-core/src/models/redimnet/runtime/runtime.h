#pragma once
// A ReDimNet2 network on one graph runner: batch norms folded into the convolution before them
// (or after them, for the one before the embedding layer), grouped downsampling kernels widened to
// dense ones, aggregation weights softmaxed, all copied once into a static arena. Built and used on
// one owner thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "audio_frontend/conv_stft_log_mel.h"
#include "models/redimnet/import/tensor_table.h"
#include "nn/wav2vec2.h"
#include "speaker_packs/pack_weight_arena.h"

namespace vestral::models::redimnet {

struct Block2dTensors {
    ggml_tensor *depthwise1, *pointwise1, *pointwise1_bias;  // depthwise kernels [3, 3, 1, c]
    ggml_tensor *norm1_scale, *norm1_shift;                  // the batch norm after the ReLU
    ggml_tensor *depthwise2, *pointwise2, *pointwise2_bias;  // the second batch norm folded in
};

struct ConvNextTensors {
    ggml_tensor *depthwise, *depthwise_bias, *pointwise, *pointwise_bias;
    std::uint64_t kernel;
};

struct ContextTensors {
    ggml_tensor *reduce, *reduce_bias, *norm_weight, *norm_bias;
    std::vector<ConvNextTensors> convs;
    nn::Wav2Vec2LayerWeights attention;
    ggml_tensor *expand, *expand_bias;
};

struct StageTensors {
    std::vector<ggml_tensor*> aggregate;  // per earlier map, its softmaxed weight per channel
    ggml_tensor *downsample, *downsample_bias;
    std::vector<Block2dTensors> blocks;
    ggml_tensor *squeeze = nullptr, *squeeze_bias = nullptr;
    ContextTensors context;
    ggml_tensor *norm_weight, *norm_bias;
};

struct RedimnetRuntime : speaker_packs::PackArenaRuntime {
    RedimnetGeometry geometry;
    RedimnetShapes shapes;
    audio_frontend::ConvStftLogMel frontend;
    ggml_tensor *stem, *stem_bias, *stem_norm_weight, *stem_norm_bias, *stem_group_weight, *stem_group_bias;
    std::vector<StageTensors> stages;
    std::vector<ggml_tensor*> final_aggregate;
    ggml_tensor *head, *head_bias;
    ggml_tensor *attend, *attend_bias, *score, *score_bias;
    ggml_tensor *embedding, *embedding_bias;  // the batch norm before it folded in
    ggml_tensor* variance_floor;               // [1]: 1e-7
};

// The weights must have passed check_redimnet_tensors with this geometry.
std::expected<std::unique_ptr<RedimnetRuntime>, std::string> build_redimnet_runtime(const speaker_packs::EmbedderWeights& weights,
                                                                                    const RedimnetGeometry& geometry, const RedimnetShapes& shapes);

}  // namespace vestral::models::redimnet

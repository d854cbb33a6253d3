#pragma once
// What the host side of the streaming encoder reads from a pack: the widths that size the layer
// caches and views, the norms' log scales, the chunk edge scales and the downsample weights. The
// kernels themselves are bound from the backend-loaded set and kept nowhere else.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "models/xasr_zipformer/runtime/weight_readers.h"

namespace vestral::models::xasr_zipformer {

struct XasrConvModuleWeights {
    std::uint64_t causal_len = 0, chunk_len = 0;  // kernel lengths
    XasrHostTensor chunkwise_conv_scale;          // [2, C, chunk_len]
};

struct XasrEncoderLayerWeights {
    std::uint64_t pos_input_dim = 0, pos_output_dim = 0;  // the position projection [d, p]
    std::uint64_t nonlin_dim = 0;                         // the nonlinear attention's value width
    std::uint64_t value_dim1 = 0, value_dim2 = 0;         // the two self-attentions' value widths
    XasrConvModuleWeights conv_module1, conv_module2;
    float norm_log_scale = 0.0f;
};

struct XasrEncoderStackWeights {
    std::vector<XasrEncoderLayerWeights> layers;
    std::optional<std::vector<float>> downsample_bias;  // stacks from 1 on
    std::uint64_t encoder_dim = 0, downsampling_factor = 0;
};

struct XasrEncoderWeights {
    std::optional<float> embed_out_norm_log_scale;  // none when the pack holds an empty one
    std::vector<XasrEncoderStackWeights> stacks;
    std::vector<float> downsample_output_bias;
};

XasrWeightResult<XasrEncoderWeights> load_xasr_encoder_weights(const ggml_runtime::GgufTensorReader& reader, const XasrZipformerMetadata& metadata);
std::expected<std::uint64_t, std::string> quote_xasr_encoder_weights(const XasrEncoderWeights& weights);

}  // namespace vestral::models::xasr_zipformer

#pragma once
// The streaming encoder's weights as read from a pack: the convolution embed, every stack with its
// layers, and the output downsample. Linear weights stay native in the mapped pack; kernels,
// scales and biases are f32 on the host, and all of them count in the retained-byte quote.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "models/xasr_zipformer/runtime/weight_readers.h"

namespace vestral::models::xasr_zipformer {

struct XasrInOutProjection {
    XasrLinear in_proj, out_proj;  // [d, h] then [h, d]; h from the input bias
};

struct XasrConvModuleWeights {
    XasrLinear in_proj;
    XasrConv causal_conv, chunkwise_conv;
    XasrHostTensor chunkwise_conv_scale;  // [2, C, chunkwise kernel length]
    XasrLinear out_proj;
};

struct XasrEncoderLayerWeights {
    XasrInOutProjection feed_forward1, feed_forward2, feed_forward3;
    XasrLinear self_attn_weights_in_proj;
    XasrWeightMatrix self_attn_weights_linear_pos;
    XasrInOutProjection self_attn1, self_attn2;
    XasrLinear nonlin_attention_in_proj, nonlin_attention_out_proj;
    XasrConvModuleWeights conv_module1, conv_module2;
    std::vector<float> norm_bias, norm_log_scale, bypass_scale, bypass_mid_scale;
};

struct XasrEncoderStackWeights {
    std::vector<XasrEncoderLayerWeights> layers;
    std::optional<std::vector<float>> downsample_bias, out_combiner_scale;  // stacks from 1 on
    std::uint64_t stack_index = 0, encoder_dim = 0, downsampling_factor = 0;
};

struct XasrEncoderWeights {
    XasrConv embed_conv0, embed_conv4, embed_conv7, embed_convnext_depthwise, embed_convnext_pointwise1, embed_convnext_pointwise2;
    XasrLinear embed_out;
    std::vector<float> embed_out_norm_bias, embed_out_norm_log_scale;
    std::vector<XasrEncoderStackWeights> stacks;
    std::vector<float> downsample_output_bias;
};

XasrWeightResult<XasrEncoderWeights> load_xasr_encoder_weights(const ggml_runtime::GgufTensorReader& reader, const XasrZipformerMetadata& metadata);
// The host bytes the records retain, from 0 or added onto a running total as the record quotes
// do; a failure names the step that overflowed.
std::expected<std::uint64_t, std::string> quote_xasr_encoder_weights(const XasrEncoderWeights& weights);
std::expected<void, std::string> quote_xasr_encoder_weights(const XasrEncoderWeights& weights, std::uint64_t& total);

}  // namespace vestral::models::xasr_zipformer

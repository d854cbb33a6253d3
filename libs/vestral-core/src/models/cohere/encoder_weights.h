#pragma once
// Every weight of the Cohere conformer encoder, read from the pack and checked against the
// hyperparameters, with each block's BatchNorm folded into its depthwise convolution.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "models/cohere/hyperparameters.h"
#include "models/cohere/layer_blocks.h"
#include "models/cohere/payload.h"

namespace vestral::models::cohere {

// The subsampling stack's channel count is fixed by the architecture, not by the metadata.
inline constexpr std::uint64_t kCohereSubsamplingChannels = 256;

struct CohereEncoderLayerWeights {
    CohereFfnWeights ff1;
    CohereAttentionWeights attn;
    CohereMatrixPayload attn_pos_weight;
    CohereVectorPayload attn_pos_bias_u, attn_pos_bias_v;  // head_dim × n_heads values, stored order
    CohereVectorPayload conv_norm_weight, conv_norm_bias;
    CohereTensorPayload conv_pw1_weight;
    CohereVectorPayload conv_pw1_bias;
    CohereTensorPayload conv_dw_weight;
    CohereVectorPayload conv_dw_bias;
    CohereVectorPayload conv_bn_weight, conv_bn_bias, conv_bn_mean, conv_bn_var;
    CohereTensorPayload conv_pw2_weight;
    CohereVectorPayload conv_pw2_bias;
    CohereFfnWeights ff2;
    CohereVectorPayload out_norm_weight, out_norm_bias;
};

struct CohereSubsamplingConv {
    CohereTensorPayload weight;
    CohereVectorPayload bias;
};

struct CohereEncoderWeights {
    CohereSubsamplingConv pre_conv0, pre_conv2, pre_conv3, pre_conv5, pre_conv6;
    CohereMatrixPayload pre_out_weight;
    CohereVectorPayload pre_out_bias;
    CohereMatrixPayload proj_weight;
    CohereVectorPayload proj_bias;
    std::vector<CohereEncoderLayerWeights> layers;
};

struct CohereEncoderWeightSwitches {
    bool disable_bn_fold = false;
    bool debug_bn_fold = false;
    bool debug_conv_dims = false;
    static CohereEncoderWeightSwitches from_environment();
};

std::expected<CohereEncoderWeights, CohereTensorError> build_cohere_encoder_weights(
    const GgufTensorReader& reader, const CohereHyperparameters& h,
    const CohereEncoderWeightSwitches& switches = CohereEncoderWeightSwitches::from_environment());
std::expected<std::uint64_t, std::string> quote_cohere_encoder_weights(const CohereEncoderWeights& weights);

std::expected<void, CohereTensorError> fold_conformer_conv_batchnorm(CohereEncoderLayerWeights& block, std::uint64_t d, bool debug = false);
std::uint64_t conv_channel_width(const CohereTensorPayload& weight);
// gamma / sqrt(var + 1e-5) per channel, in f32.
std::vector<float> batchnorm_scale(std::span<const float> gamma, std::span<const float> variance, std::uint64_t channels);

}  // namespace vestral::models::cohere

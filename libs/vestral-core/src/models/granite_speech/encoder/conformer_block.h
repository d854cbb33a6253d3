#pragma once
// One Granite Speech conformer layer added to the graph under construction: half-step SiLU
// feed-forward, self-attention inside blocks of C frames with learned relative positions, the
// convolution module (GLU, depthwise, folded batch norm, SiLU), the second half-step and a layer norm.
#include <array>
#include <cstdint>
#include <expected>

#include "models/granite_speech/encoder/encoder_runtime.h"
#include "nn/ffn.h"

namespace vestral::models::granite_speech {

// The layer's pack tensors in look-up order.
struct GraniteSpeechEncoderLayerWeights {
    nn::HalfStepFfnWeights ff1;
    ggml_tensor *attn_norm_weight, *attn_norm_bias, *to_q, *to_kv, *to_out_weight, *to_out_bias, *rel_pos_emb;
    ggml_tensor *conv_norm_weight, *conv_norm_bias, *up_conv_weight, *up_conv_bias, *depth_conv;
    ggml_tensor *down_conv_weight, *down_conv_bias;
    nn::HalfStepFfnWeights ff2;
    ggml_tensor *post_norm_weight, *post_norm_bias;
};
extern const std::array<const char*, 28> kGraniteEncoderLayerSuffixes;

// The tensors one run shares across layers: distances I32 [C·C]; mask f32 [C, C, 1, B] or null when
// T is a multiple of C; zero pad f32 [H, Tp − T] or null when Tp = T.
struct GraniteBlockInputs {
    ggml_tensor* distances;
    ggml_tensor* mask;
    ggml_tensor* zero_pad;
    std::uint64_t frames, blocks;
};

// x [H, T] → [H, T]; `batch_norm` is the layer's folded pair.
ggml_tensor* granite_conformer_block(nn::GraphBuilder& b, ggml_tensor* x, const GraniteBlockInputs& inputs, const GraniteSpeechEncoderLayerWeights& layer,
                                     const GraniteBatchNormPair& batch_norm, const GraniteSpeechEncoderMetadata& metadata);

}  // namespace vestral::models::granite_speech

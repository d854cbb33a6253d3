#pragma once
// The Granite language-model decoder's geometry and scalars, as the pack's decoder metadata gives
// them; every decoder graph and the decode session read it.
#include <cstdint>

namespace vestral::models::granite_speech {

struct GraniteDecoderConfig {
    std::uint64_t hidden_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_key_value_heads = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t vocab_size = 0;
    float rms_norm_eps = 0;
    float rope_theta = 0;
    float attention_multiplier = 0;  // the softmax scale, in place of 1/sqrt(head_dim)
    float embedding_multiplier = 0;
    float residual_multiplier = 0;   // each branch's scale before its residual add
    float logits_scaling = 0;        // logits are divided by it
};

inline constexpr std::int32_t GRANITE_AUDIO_TOKEN_ID = 100352;

}  // namespace vestral::models::granite_speech

/*
 * Describes the configuration as plain structs, each paired with a json_record table that ties
 * JSON keys to its members. The top-level record nests the other three, so one parse call fills
 * them all or fails. The importer then flattens the result into pack keys and takes the vocabulary
 * size from it to build the token table.
 */
#pragma once
// The config.json records of a Granite Speech checkpoint folder: the top level with the speech
// encoder, the Q-Former projector and the language model's text_config. Every field is required
// but rope_theta (0 when absent); unknown keys are skipped; nothing is range-checked here.
#include <cstdint>
#include <string_view>

#include "json/record.h"

namespace vestral::models::granite_speech {

// Sizes are held in 64 bits so that an oversized value survives parsing and is refused later, when
// put_integer can name its pack key.
struct GraniteSpeechEncoderConfigJson {
    std::uint64_t input_dim = 0, hidden_dim = 0, num_layers = 0, num_heads = 0, dim_head = 0, feedforward_mult = 0, conv_kernel_size = 0,
                  conv_expansion_factor = 0, context_size = 0, max_pos_emb = 0, output_dim = 0;
    using S = GraniteSpeechEncoderConfigJson;
    // A member left out of this table would silently stay 0; a new one also needs its line in
    // put_granite_speech_config_keys to reach the pack.
    static constexpr auto json_record = json::record(
        "GraniteSpeechEncoderConfigJson", json::lenient, json::field("input_dim", &S::input_dim), json::field("hidden_dim", &S::hidden_dim),
        json::field("num_layers", &S::num_layers), json::field("num_heads", &S::num_heads), json::field("dim_head", &S::dim_head),
        json::field("feedforward_mult", &S::feedforward_mult), json::field("conv_kernel_size", &S::conv_kernel_size),
        json::field("conv_expansion_factor", &S::conv_expansion_factor), json::field("context_size", &S::context_size),
        json::field("max_pos_emb", &S::max_pos_emb), json::field("output_dim", &S::output_dim));
};

struct GraniteSpeechProjectorConfigJson {
    std::uint64_t hidden_size = 0, encoder_hidden_size = 0, num_hidden_layers = 0, num_attention_heads = 0, intermediate_size = 0,
                  cross_attention_frequency = 0;
    using S = GraniteSpeechProjectorConfigJson;
    static constexpr auto json_record = json::record(
        "GraniteSpeechProjectorConfigJson", json::lenient, json::field("hidden_size", &S::hidden_size),
        json::field("encoder_hidden_size", &S::encoder_hidden_size), json::field("num_hidden_layers", &S::num_hidden_layers),
        json::field("num_attention_heads", &S::num_attention_heads), json::field("intermediate_size", &S::intermediate_size),
        json::field("cross_attention_frequency", &S::cross_attention_frequency));
};

// The pack's head_dim has no field here: the importer derives it from hidden_size and
// num_attention_heads.
struct GraniteTextConfigJson {
    std::uint64_t hidden_size = 0, num_hidden_layers = 0, num_attention_heads = 0, num_key_value_heads = 0, intermediate_size = 0, vocab_size = 0;
    // Single precision, matching the f32 text these factors are written as.
    float rms_norm_eps = 0, attention_multiplier = 0, embedding_multiplier = 0, residual_multiplier = 0, logits_scaling = 0;
    // Kept as a double because it is written to the pack as f64 text.
    double rope_theta = 0;
    using S = GraniteTextConfigJson;
    // Only rope_theta is marked defaulted; without that mark, a configuration lacking the key
    // would fail to parse.
    static constexpr auto json_record = json::record(
        "GraniteTextConfigJson", json::lenient, json::field("hidden_size", &S::hidden_size), json::field("num_hidden_layers", &S::num_hidden_layers),
        json::field("num_attention_heads", &S::num_attention_heads), json::field("num_key_value_heads", &S::num_key_value_heads),
        json::field("intermediate_size", &S::intermediate_size), json::field("vocab_size", &S::vocab_size),
        json::field("rms_norm_eps", &S::rms_norm_eps), json::field("attention_multiplier", &S::attention_multiplier),
        json::field("embedding_multiplier", &S::embedding_multiplier), json::field("residual_multiplier", &S::residual_multiplier),
        json::field("logits_scaling", &S::logits_scaling), json::field("rope_theta", &S::rope_theta, json::defaulted()));
};

struct GraniteSpeechConfigJson {
    // Already limited to 32 bits by its type, unlike the sizes next to it.
    std::uint32_t audio_token_index = 0;
    std::uint64_t downsample_rate = 0, window_size = 0;
    GraniteSpeechEncoderConfigJson encoder_config;
    GraniteSpeechProjectorConfigJson projector_config;
    GraniteTextConfigJson text_config;
    using S = GraniteSpeechConfigJson;
    // The nested records are read through their own tables, so they must be defined above this
    // struct.
    static constexpr auto json_record = json::record(
        "GraniteSpeechConfigJson", json::lenient, json::field("audio_token_index", &S::audio_token_index),
        json::field("downsample_rate", &S::downsample_rate), json::field("window_size", &S::window_size),
        json::field("encoder_config", &S::encoder_config), json::field("projector_config", &S::projector_config),
        json::field("text_config", &S::text_config));
};

json::Result<GraniteSpeechConfigJson> parse_granite_speech_config_json(std::string_view text);

}  // namespace vestral::models::granite_speech

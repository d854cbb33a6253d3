/*
 * Maps the JSON keys of the checkpoint's config to plain structs through a static field table in
 * each, with the audio and text records nested in the outer one. The tables check no ranges:
 * members start at zero, and the importer tests the relations between values before it converts a
 * tensor.
 */
#pragma once
// The config.json records of a MOSS transcribe-diarize checkpoint: the Whisper-style audio
// encoder, the Qwen3 language model and the adaptor values between them. Every field is required;
// a record may also be given as an array of its fields in declaration order.
#include <cstdint>

#include "json/record.h"

namespace vestral::models::moss_td {

struct MossAudioConfigJson {
    std::uint64_t num_mel_bins = 0, d_model = 0, encoder_layers = 0, encoder_attention_heads = 0, encoder_ffn_dim = 0, max_source_positions = 0;
    // Since a record may come as an array, the order of these fields is part of the format and
    // must match the members above.
    static constexpr auto json_record = json::record(
        "MossAudioConfigJson", json::lenient, json::field("num_mel_bins", &MossAudioConfigJson::num_mel_bins),
        json::field("d_model", &MossAudioConfigJson::d_model), json::field("encoder_layers", &MossAudioConfigJson::encoder_layers),
        json::field("encoder_attention_heads", &MossAudioConfigJson::encoder_attention_heads),
        json::field("encoder_ffn_dim", &MossAudioConfigJson::encoder_ffn_dim),
        json::field("max_source_positions", &MossAudioConfigJson::max_source_positions));
};

// The importer wants num_attention_heads to be a multiple of num_key_value_heads, and the
// embedding tensor to have the shape [vocab_size, hidden_size].
struct MossTextConfigJson {
    std::uint64_t vocab_size = 0, hidden_size = 0, intermediate_size = 0, num_hidden_layers = 0, num_attention_heads = 0, num_key_value_heads = 0,
                  head_dim = 0;
    float rms_norm_eps = 0, rope_theta = 0;
    std::uint64_t max_position_embeddings = 0;
    // True is refused on import, as the language model's tensor table has no bias rows.
    bool attention_bias = false;
    static constexpr auto json_record = json::record(
        "MossTextConfigJson", json::lenient, json::field("vocab_size", &MossTextConfigJson::vocab_size),
        json::field("hidden_size", &MossTextConfigJson::hidden_size), json::field("intermediate_size", &MossTextConfigJson::intermediate_size),
        json::field("num_hidden_layers", &MossTextConfigJson::num_hidden_layers),
        json::field("num_attention_heads", &MossTextConfigJson::num_attention_heads),
        json::field("num_key_value_heads", &MossTextConfigJson::num_key_value_heads), json::field("head_dim", &MossTextConfigJson::head_dim),
        json::field("rms_norm_eps", &MossTextConfigJson::rms_norm_eps), json::field("rope_theta", &MossTextConfigJson::rope_theta),
        json::field("max_position_embeddings", &MossTextConfigJson::max_position_embeddings),
        json::field("attention_bias", &MossTextConfigJson::attention_bias));
};

struct MossConfigJson {
    MossAudioConfigJson audio_config;
    MossTextConfigJson text_config;
    // The adaptor width must be the encoder's d_model times the merge size, such as 1,024 × 4 =
    // 4,096. audio_token_id must equal the id of the tokenizer's "<|audio_pad|>".
    std::uint32_t audio_token_id = 0, audio_merge_size = 0, adaptor_input_dim = 0;
    // False is refused on import, because no separate output matrix is converted.
    bool tie_word_embeddings = false;
    static constexpr auto json_record = json::record(
        "MossConfigJson", json::lenient, json::field("audio_config", &MossConfigJson::audio_config),
        json::field("text_config", &MossConfigJson::text_config), json::field("audio_token_id", &MossConfigJson::audio_token_id),
        json::field("audio_merge_size", &MossConfigJson::audio_merge_size), json::field("adaptor_input_dim", &MossConfigJson::adaptor_input_dim),
        json::field("tie_word_embeddings", &MossConfigJson::tie_word_embeddings));
};

}  // namespace vestral::models::moss_td

/*
 * Describes config.json as nested records, each with a static json_record that pairs a JSON key
 * with the member it fills. Parsing starts at Qwen3AsrConfigJson and goes down through the thinker
 * record to the audio and text geometry. The importer reads the filled records to build the pack's
 * metadata.
 */
#pragma once
// The config.json records of a Qwen3-ASR checkpoint folder: the model lives under thinker_config;
// every geometry field is optional (the import supplies the published model's value).
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/record.h"

namespace vestral::models::qwen {

struct Qwen3AsrAudioConfigJson {
    // An absent field is distinct from a stored zero: the importer's value_or replaces only the
    // absent one, so a written 0 is carried on as 0.
    std::optional<std::uint64_t> num_mel_bins, encoder_layers, d_model, encoder_attention_heads;
    // The key strings have to match the checkpoint's spelling; renaming a member must leave its
    // string alone.
    static constexpr auto json_record = json::record(
        "Qwen3AsrAudioConfigJson", json::lenient, json::field("num_mel_bins", &Qwen3AsrAudioConfigJson::num_mel_bins),
        json::field("encoder_layers", &Qwen3AsrAudioConfigJson::encoder_layers), json::field("d_model", &Qwen3AsrAudioConfigJson::d_model),
        json::field("encoder_attention_heads", &Qwen3AsrAudioConfigJson::encoder_attention_heads));
};

struct Qwen3AsrTextConfigJson {
    // Two of these interact with other input in the importer: a vocab_size below the tokenizer's
    // token count is raised to that count, and an absent head_dim becomes hidden_size divided by
    // num_attention_heads.
    std::optional<std::uint64_t> num_hidden_layers, hidden_size, num_attention_heads, num_key_value_heads, head_dim, vocab_size,
        max_position_embeddings;
    static constexpr auto json_record = json::record(
        "Qwen3AsrTextConfigJson", json::lenient, json::field("num_hidden_layers", &Qwen3AsrTextConfigJson::num_hidden_layers),
        json::field("hidden_size", &Qwen3AsrTextConfigJson::hidden_size),
        json::field("num_attention_heads", &Qwen3AsrTextConfigJson::num_attention_heads),
        json::field("num_key_value_heads", &Qwen3AsrTextConfigJson::num_key_value_heads),
        json::field("head_dim", &Qwen3AsrTextConfigJson::head_dim), json::field("vocab_size", &Qwen3AsrTextConfigJson::vocab_size),
        json::field("max_position_embeddings", &Qwen3AsrTextConfigJson::max_position_embeddings));
};

struct Qwen3AsrThinkerConfigJson {
    Qwen3AsrAudioConfigJson audio_config;
    Qwen3AsrTextConfigJson text_config;
    // audio_token_id is written to the pack under the name audio_pad_token_id; the other two keep
    // their names.
    std::optional<std::uint32_t> audio_token_id, audio_start_token_id, audio_end_token_id;
    // A forced aligner's timestamp head and grid; classify_num marks the checkpoint as one.
    std::optional<std::uint64_t> classify_num;
    // timestamp_segment_time is in milliseconds per class; the importer takes 80 when it is
    // absent.
    std::optional<std::uint32_t> timestamp_token_id, timestamp_segment_time;
    static constexpr auto json_record = json::record(
        "Qwen3AsrThinkerConfigJson", json::lenient, json::field("audio_config", &Qwen3AsrThinkerConfigJson::audio_config),
        json::field("text_config", &Qwen3AsrThinkerConfigJson::text_config),
        json::field("audio_token_id", &Qwen3AsrThinkerConfigJson::audio_token_id),
        json::field("audio_start_token_id", &Qwen3AsrThinkerConfigJson::audio_start_token_id),
        json::field("audio_end_token_id", &Qwen3AsrThinkerConfigJson::audio_end_token_id),
        json::field("classify_num", &Qwen3AsrThinkerConfigJson::classify_num),
        json::field("timestamp_token_id", &Qwen3AsrThinkerConfigJson::timestamp_token_id),
        json::field("timestamp_segment_time", &Qwen3AsrThinkerConfigJson::timestamp_segment_time));
};

struct Qwen3AsrConfigJson {
    Qwen3AsrThinkerConfigJson thinker_config;
    static constexpr auto json_record =
        json::record("Qwen3AsrConfigJson", json::lenient, json::field("thinker_config", &Qwen3AsrConfigJson::thinker_config));
};

json::Result<Qwen3AsrConfigJson> parse_qwen3_asr_config_json(std::string_view text);
// Whether a config.json describes a Qwen3-ASR checkpoint (it holds a thinker_config record).
bool is_qwen3_asr_config(std::string_view text);

}  // namespace vestral::models::qwen

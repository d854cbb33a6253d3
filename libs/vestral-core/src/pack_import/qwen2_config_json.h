/*
 * Keeps the struct and its JSON mapping side by side: json_record ties each key to a member, and
 * the parse function fills the struct through that table.
 */
#pragma once
// A Qwen2 config.json: the seven optional sizes the importers of Qwen2 language models compare
// with the tensors they read; every other key is ignored.
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/record.h"

namespace vestral::pack_import {

// An absent key leaves its size without a value, so a reader can tell "not stated" from a stated
// number.
struct Qwen2ConfigJson {
    std::optional<std::uint64_t> hidden_size;
    std::optional<std::uint64_t> intermediate_size;
    std::optional<std::uint64_t> num_hidden_layers;
    std::optional<std::uint64_t> num_attention_heads;
    std::optional<std::uint64_t> num_key_value_heads;
    std::optional<std::uint64_t> vocab_size;
    std::optional<std::uint64_t> max_position_embeddings;
    // A new size needs a member and a field here; without the field its key would be ignored like
    // any unknown one.
    static constexpr auto json_record = json::record(
        "Qwen2ConfigJson", json::lenient, json::field("hidden_size", &Qwen2ConfigJson::hidden_size, json::defaulted()),
        json::field("intermediate_size", &Qwen2ConfigJson::intermediate_size, json::defaulted()),
        json::field("num_hidden_layers", &Qwen2ConfigJson::num_hidden_layers, json::defaulted()),
        json::field("num_attention_heads", &Qwen2ConfigJson::num_attention_heads, json::defaulted()),
        json::field("num_key_value_heads", &Qwen2ConfigJson::num_key_value_heads, json::defaulted()),
        json::field("vocab_size", &Qwen2ConfigJson::vocab_size, json::defaulted()),
        json::field("max_position_embeddings", &Qwen2ConfigJson::max_position_embeddings, json::defaulted()));
};

json::Result<Qwen2ConfigJson> parse_qwen2_config_json(std::string_view bytes);

}  // namespace vestral::pack_import

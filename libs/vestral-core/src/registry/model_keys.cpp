/*
 * Holds two fixed key tables and the code that matches or expands them. A configuration key
 * becomes its position in the first table, and a layer prefix joined with the suffixes of a table
 * gives full tensor names. Nothing here allocates until names are expanded.
 */
#include "registry/model_keys.h"

#include <fmt/format.h>

namespace vestral::registry {

namespace {

// Position is the field number handed to callers: "model_type" is 0 and "num_mel_bins" is 9.
// Reordering renumbers the fields, so new keys belong at the end.
constexpr std::string_view kWhisperConfigKeys[] = {
    "model_type",           "vocab_size", "d_model", "encoder_layers", "decoder_layers", "encoder_attention_heads",
    "decoder_attention_heads", "max_source_positions", "max_target_positions", "num_mel_bins", "forced_decoder_ids",
};

// The flag is false for the attention and feed-forward projection weights and true for biases,
// norms and the fsmn weight.
constexpr LayerTensorSuffix kSenseVoiceLayer[] = {
    {"attn.norm.weight", true}, {"attn.norm.bias", true},  {"attn.qkv.weight", false}, {"attn.qkv.bias", true},
    {"attn.out.weight", false}, {"attn.out.bias", true},   {"attn.fsmn.weight", true}, {"ffn.norm.weight", true},
    {"ffn.norm.bias", true},    {"ffn.up.weight", false},  {"ffn.up.bias", true},      {"ffn.down.weight", false},
    {"ffn.down.bias", true},
};

}  // namespace

std::optional<uint8_t> whisper_config_field(std::string_view key) {
    for (uint8_t i = 0; i < std::size(kWhisperConfigKeys); ++i) {
        if (kWhisperConfigKeys[i] == key) return i;
    }
    return std::nullopt;
}

std::vector<LayerTensorName> expand_layer_tensor_names(std::string_view prefix, std::span<const LayerTensorSuffix> suffixes) {
    std::vector<LayerTensorName> out;
    out.reserve(suffixes.size());
    // Prefix "enc.0" with "attn.qkv.bias" gives "enc.0.attn.qkv.bias" and flag true. The prefix
    // must come without a trailing dot.
    for (const auto& s : suffixes) out.push_back({fmt::format("{}.{}", prefix, s.suffix), s.flag});
    return out;
}

std::span<const LayerTensorSuffix> sensevoice_layer_tensor_suffixes() { return kSenseVoiceLayer; }

}  // namespace vestral::registry

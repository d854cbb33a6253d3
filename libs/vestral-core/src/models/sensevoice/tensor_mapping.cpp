/*
 * Translates checkpoint tensor names into pack names and sorts pack names by how they may be
 * stored. Translation tries whole names, then the norm prefixes, then the numbered layers, and
 * yields nothing when no rule fits. The two classifiers look at the pack name alone, so they must
 * be given a translated name.
 */
#include "models/sensevoice/tensor_mapping.h"

#include <utility>

#include <fmt/format.h>

#include "packs/gguf_metadata.h"
#include "registry/model_keys.h"

namespace vestral::models::sensevoice {
namespace {

constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
    {"embed.weight", "embed.prompt.weight"},
    {"ctc.ctc_lo.weight", "ctc.head.weight"},
    {"ctc.ctc_lo.bias", "ctc.head.bias"},
};
// What follows the prefix is carried over unchanged: "encoder.tp_norm.bias" becomes
// "tp.norm.bias".
constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
    {"encoder.after_norm.", "enc.after_norm."},
    {"encoder.tp_norm.", "tp.norm."},
};
// In the order of the pack's layer tensors.
constexpr std::string_view kCheckpointLayerSuffixes[] = {
    "norm1.weight", "norm1.bias", "self_attn.linear_q_k_v.weight", "self_attn.linear_q_k_v.bias", "self_attn.linear_out.weight",
    "self_attn.linear_out.bias", "self_attn.fsmn_block.weight", "norm2.weight", "norm2.bias", "feed_forward.w_1.weight",
    "feed_forward.w_1.bias", "feed_forward.w_2.weight", "feed_forward.w_2.bias",
};

struct LayerPrefix {
    std::string_view checkpoint;
    std::string_view pack;
    std::uint64_t offset;  // encoders count on from the one encoders0 layer
    bool only_zero;
};
// The dot that ends each prefix keeps "encoder.encoders0." and "encoder.encoders." apart, so at
// most one row matches a name. The offset of 1 leaves enc.blk.0 to the first row:
// encoder.encoders.0 becomes enc.blk.1.
constexpr LayerPrefix kLayerPrefixes[] = {
    {"encoder.encoders0.", "enc.blk", 0, true},
    {"encoder.encoders.", "enc.blk", 1, false},
    {"encoder.tp_encoders.", "tp.blk", 0, false},
};

// Splits a name into prefix, index and suffix. "encoder.encoders.4.norm1.bias" gives index 4 and
// suffix "norm1.bias", hence "enc.blk.5." followed by the pack suffix at position 1. An unknown
// suffix gives no name.
std::optional<std::string> layer_tensor_name(std::string_view name) {
    for (const auto& p : kLayerPrefixes) {
        if (!name.starts_with(p.checkpoint)) continue;
        const std::string_view rest = name.substr(p.checkpoint.size());
        const std::size_t dot = rest.find('.');
        if (dot == std::string_view::npos) return std::nullopt;
        const std::string_view index_text = rest.substr(0, dot);
        if (p.only_zero && index_text != "0") return std::nullopt;
        const auto index = ggml_runtime::parse_decimal_u64(index_text);
        // Refuses an index that would wrap to a low layer number once the offset is added.
        if (!index || *index > UINT64_MAX - p.offset) return std::nullopt;
        const std::string_view suffix = rest.substr(dot + 1);
        const auto pack_suffixes = registry::sensevoice_layer_tensor_suffixes();
        for (std::size_t i = 0; i < std::size(kCheckpointLayerSuffixes); ++i) {
            // The two suffix lists are paired by position, so reordering one alone would silently
            // rename tensors.
            if (kCheckpointLayerSuffixes[i] == suffix) return fmt::format("{}.{}.{}", p.pack, *index + p.offset, pack_suffixes[i].suffix);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> sensevoice_pack_tensor_name(std::string_view checkpoint_name) {
    for (const auto& [from, to] : kFixed) {
        if (checkpoint_name == from) return std::string(to);
    }
    for (const auto& [from, to] : kPrefixes) {
        // The size test refuses a bare prefix with nothing after it.
        if (checkpoint_name.starts_with(from) && checkpoint_name.size() > from.size()) {
            return fmt::format("{}{}", to, checkpoint_name.substr(from.size()));
        }
    }
    return layer_tensor_name(checkpoint_name);
}

bool sensevoice_tensor_keeps_f32(std::string_view n) {
    return n.ends_with(".bias") || n.find(".norm.") != std::string_view::npos || n.find("after_norm") != std::string_view::npos ||
           n.find(".fsmn.") != std::string_view::npos || n.starts_with("frontend.cmvn.") || n.starts_with("embed.prompt");
}

// Class 0 goes by stack prefix alone, so "enc.after_norm.weight" falls in it as well as the layer
// weights, while "ctc.head.weight" gets 1.
std::uint8_t sensevoice_tensor_storage_class(std::string_view n) {
    if (n.size() < 7 || !n.ends_with(".weight")) return 5;
    return n.starts_with("enc.") || n.starts_with("tp.") ? 0 : 1;
}

}  // namespace vestral::models::sensevoice

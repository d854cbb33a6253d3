#pragma once
// Key matching shared by the families: the fields of a Whisper checkpoint configuration and the
// per-layer tensor names of a layer stack.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vestral::registry {

// The field number (0..10) of a Whisper configuration key, matched byte for byte; none: ignored.
std::optional<uint8_t> whisper_config_field(std::string_view key);

// One tensor of a layer, with the family's flag for it (SenseVoice: kept as f32 whatever the pack's
// tensor type; wav2vec2: a bias or normalization parameter).
struct LayerTensorSuffix {
    std::string_view suffix;
    bool flag;
};
struct LayerTensorName {
    std::string name;
    bool flag;
    friend bool operator==(const LayerTensorName&, const LayerTensorName&) = default;
};

// "{prefix}.{suffix}" for each suffix in order, with its flag.
std::vector<LayerTensorName> expand_layer_tensor_names(std::string_view prefix, std::span<const LayerTensorSuffix> suffixes);

// The tensors of one SenseVoice encoder layer.
std::span<const LayerTensorSuffix> sensevoice_layer_tensor_suffixes();

}  // namespace vestral::registry

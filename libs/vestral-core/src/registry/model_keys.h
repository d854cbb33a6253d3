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

struct LayerTensorSuffix {
    std::string_view suffix;
    bool f32_values;  // kept as f32 whatever the pack's tensor type
};

// "{prefix}.{suffix}" for each suffix in order, with its flag.
std::vector<std::pair<std::string, bool>> expand_layer_tensor_names(std::string_view layer_prefix,
                                                                   std::span<const LayerTensorSuffix> suffixes);

// The tensors of one SenseVoice encoder layer.
std::span<const LayerTensorSuffix> sensevoice_layer_tensor_suffixes();

}  // namespace vestral::registry

#pragma once
// The layer number and the rest of a checkpoint tensor name after its layer prefix
// ("03.norm_out.weight" → 3, "norm_out.weight"), shared by the importers that map layer tensors.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vestral::pack_import {

struct LayerTensorSuffix {
    std::uint64_t layer = 0;
    std::string_view rest;
};

// Decimal digits after at most one '+', fitting 64 bits; the refusal as text.
std::expected<LayerTensorSuffix, std::string> parse_layer_tensor_suffix(std::string_view text);

}  // namespace vestral::pack_import

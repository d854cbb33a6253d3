#pragma once
// The FireRed conformer encoder's checkpoint names (encoder.*) renamed to its pack names (enc.*),
// with each tensor's conversion kind, and the conversion itself: shared by the AED and the LLM
// importers, whose failure texts differ only in their leading label.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "pack_import/safetensors.h"
#include "packs/gguf_write.h"
#include "packs/owned_pack_tensor.h"

namespace vestral::models::firered_aed {

enum class FireRedTensorKind : std::uint8_t { F32Vector, RelPosBias, Linear, Pointwise, ConvTable };

struct FireRedRename {
    std::string_view source, pack;
    FireRedTensorKind kind;
};

struct FireRedMappedTensor {
    std::string name;
    FireRedTensorKind kind;
};

// `top_level` by whole name, then `stack_prefix` + layer + suffix onto `stack_pack`.layer.suffix by
// `stack`; nothing for any other name, a layer number that does not parse or an unknown suffix.
std::optional<FireRedMappedTensor> map_firered_renamed_tensor(std::string_view name, std::span<const FireRedRename> top_level, std::string_view stack_prefix,
                                                              std::string_view stack_pack, std::span<const FireRedRename> stack);
// The conformer encoder's names (subsampling, positional table, layer stack).
std::optional<FireRedMappedTensor> map_firered_encoder_tensor_name(std::string_view name);

// The tensor in its kind's layout: vectors and rel-pos biases F32, kernels and tables F16,
// matrices F16 or, when quantizing and the input width is a multiple of 32, Q8_0 for "enc." and
// "adapter." names and the requested type (Q8_0 below 256-wide inputs) for the others.
std::expected<ggml_runtime::OwnedPackTensor, pack_import::LocalSourceImportError> convert_firered_tensor(const pack_import::MappedSafetensorsFile& file,
                                                                                                         const pack_import::SafetensorsTensorEntry& tensor,
                                                                                                         const FireRedMappedTensor& mapped,
                                                                                                         pack_import::ImportQuantization quantization, std::string_view label);

ggml_runtime::OwnedPackTensor firered_f32_tensor(std::string name, std::span<const float> values);

}  // namespace vestral::models::firered_aed

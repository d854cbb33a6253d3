#pragma once
// Checkpoint tensor names to pack tensor names, which pack tensors stay f32, and the storage class
// the registry's quantization floor sees for each.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::models::sensevoice {

// None for a tensor the pack does not carry (or a layer index that is not a number).
std::optional<std::string> sensevoice_pack_tensor_name(std::string_view checkpoint_name);

// Norms, biases, FSMN kernels, the prompt table and the CMVN vectors; only projections are not.
bool sensevoice_tensor_keeps_f32(std::string_view pack_name);

// 5 not a weight (or a name under 7 bytes), 0 a layer weight, 1 any other weight.
std::uint8_t sensevoice_tensor_storage_class(std::string_view pack_name);

}  // namespace vestral::models::sensevoice

#pragma once
// Tensor-role classifiers for the quantization floor: role 0 (and 4) tensors must stay at 8-bit
// precision or better; role 5 names are not weights and are not checked.
#include <cstdint>
#include <string_view>

namespace vestral::arch {

// MiMo-ASR: the audio tokenizer, local input stack and speech embedding/projection weights are protected.
std::uint8_t classify_mimo_tensor(std::string_view name);
// The common encoder scheme: ".weight" tensors under "enc." are protected.
std::uint8_t classify_encoder_tensor(std::string_view name);

}  // namespace vestral::arch

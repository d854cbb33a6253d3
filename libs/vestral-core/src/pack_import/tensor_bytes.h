#pragma once
// The bytes an imported tensor is written as: f32 values as they are, f32 values rounded to f16,
// or f16 bits as they are.
#include <cstdint>
#include <span>
#include <vector>

namespace vestral::pack_import {

std::vector<unsigned char> f32_bytes(std::span<const float> values);
std::vector<unsigned char> f16_bytes(std::span<const float> values);
std::vector<unsigned char> half_bytes(std::span<const std::uint16_t> halves);

}  // namespace vestral::pack_import

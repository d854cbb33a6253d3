#pragma once
// Exact IEEE 754 binary16 and bfloat16 conversions: widening keeps signed zeros, subnormals,
// infinities and NaN payloads; narrowing rounds to nearest even.
#include <cstdint>

namespace vestral::ggml_runtime {

float half_to_float(std::uint16_t half);
std::uint16_t float_to_half(float value);
float bf16_to_float(std::uint16_t bits);

}  // namespace vestral::ggml_runtime

#pragma once
// Exact IEEE 754 binary16 and bfloat16 conversions: widening keeps signed zeros, subnormals,
// infinities and NaN payloads; narrowing rounds to nearest even.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vestral::ggml_runtime {

float half_to_float(std::uint16_t half);
std::uint16_t float_to_half(float value);
float bf16_to_float(std::uint16_t bits);

// The ways a row converts; unless one is named (so tests reach each), the CPU's conversion where it
// has one. A named way the CPU lacks runs the plain one.
enum class HalfRowIsa { Plain, F16c };
bool half_row_isa_available(HalfRowIsa isa);

// The float_to_half bits of n floats at `floats` into n halves at `halves` (either may be unaligned),
// eight at a time through the CPU's conversion where it has one.
void floats_to_halves(const void* floats, std::size_t n, void* halves, std::optional<HalfRowIsa> isa = std::nullopt);

}  // namespace vestral::ggml_runtime

#pragma once
// A linear weight's host values as f16 in input-output order, for the resident arena and for the
// graph inputs of a run without resident weights.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "models/whisper/encoder/encoder_plan.h"

namespace vestral::models::whisper {

// "linear projection '{}' dimensions overflow: {}x{}".
std::string linear_dims_overflow_error(const LinearProjectionBinding& binding);

// f32 values rounded to f16 (all finite) or f16 values as they are, counted against the binding's
// dims and transposed when the binding stores them output-input.
std::expected<std::vector<std::uint16_t>, std::string> encoder_linear_weight_f16(const MaterializedWhisperTensor& tensor,
                                                                               const LinearProjectionBinding& binding);

}  // namespace vestral::models::whisper

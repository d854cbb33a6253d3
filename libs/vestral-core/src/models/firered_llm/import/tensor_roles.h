#pragma once
// The quantization role of a FireRed LLM pack tensor, by its name.
#include <cstdint>
#include <string_view>

namespace vestral::models::firered_llm {

// 0 for an encoder or adapter matrix ("enc." or "adapter." … ".weight"), 1 for a language-model
// matrix ("llm." … ".weight"), 5 for every other tensor.
std::uint8_t classify_firered_llm_tensor_name(std::string_view name);

}  // namespace vestral::models::firered_llm

#pragma once
// The f32 delta tensors of one bound LoRA target in a family's static arena: A [input_dim, rank]
// and B [rank, output_dim]. The family uploads a_values into A and b_scaled_values into B.
#include <expected>
#include <utility>

#include "ggml_runtime/cpu_graph.h"
#include "models/lora_adapter/lora_binding.h"

namespace vestral::lora {

std::expected<std::pair<ggml_tensor*, ggml_tensor*>, ggml_runtime::GgmlCpuGraphError> new_lora_delta_tensor_2d(
    ggml_runtime::StaticTensorArena& arena, const LoraTarget& target, const char* a_name, const char* b_name);

}  // namespace vestral::lora

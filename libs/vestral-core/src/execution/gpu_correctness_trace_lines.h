#pragma once
// The JSON lines of the GPU correctness trace: compact objects with their keys in byte order;
// floats widened to 64 bits in shortest form, null when not finite.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ggml_runtime/graph_lifecycle.h"

namespace vestral::execution {

inline constexpr std::string_view kGpuCorrectnessTraceSchema = "vestral.gpu-correctness-trace.v1";

// "compute" is null when the step had no evidence.
std::string token_trace_line(const ggml_runtime::GraphLifecycleEvidence* compute, uint8_t is_eot, uint64_t step_index,
                             uint32_t token_id);
std::string top_k_trace_line(const ggml_runtime::GraphLifecycleEvidence* compute,
                             std::span<const std::pair<uint32_t, float>> items, uint64_t step_index,
                             std::optional<float> margin);

}  // namespace vestral::execution

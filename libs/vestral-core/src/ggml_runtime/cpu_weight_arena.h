#pragma once
// The runner and static arena of a network built on the host, whose weights are all copied in.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ggml_runtime/cpu_graph.h"

namespace vestral::ggml_runtime {

// A CPU runner and, on it, a static arena sized for `tensors` tensors. A failure reads
// "runner_init: …" or "static_tensor_arena: …".
std::expected<void, std::string> open_cpu_weight_arena(std::optional<GgmlGraphRunner>& runner, std::optional<StaticTensorArena>& arena,
                                                       std::uint64_t tensors);

}  // namespace vestral::ggml_runtime

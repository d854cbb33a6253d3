#pragma once
// Which accelerated provider, if any, a graph builder on this thread runs on.
#include <cstdint>

#include "ggml_runtime/thread_graph_state.h"

namespace vestral::execution {

inline constexpr uint8_t kNoProvider = 7;

// Cuda (2), hip (3) or vulkan (4) from an exact pin with a usable device, else from the thread's
// resolved device lane; 7 when there is no accelerated lane.
uint8_t coarse_device_lane(const ggml_runtime::LaneDevice* preference);

// Whether a SenseVoice stage built with these options may take its fused attention path: always
// on the CPU; on a GPU only for a full-device thread without a scheduler on cuda or vulkan.
bool sensevoice_runner_lane(const ggml_runtime::GraphRunnerOptions& options);

}  // namespace vestral::execution
